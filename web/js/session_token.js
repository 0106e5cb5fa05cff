// The session token: the backend refuses requests that raise access, change
// settings, answer approvals or install updates unless they carry it in
// X-Halvane-Token. The window opens the page with it in the address's
// fragment ("#token=…", which never reaches the server); the page keeps it
// for this origin and takes it out of the address at once, so it is never
// shown, bookmarked or copied with a link. A page opened later without it
// (a reload, the dashboard) sends the kept one.
const KEY = 'halvane.session-token';

function takeFromAddress() {
  const params = new URLSearchParams(window.location.hash.slice(1));
  const token = params.get('token');
  if (token === null) return;
  if (token) {
    try {
      localStorage.setItem(KEY, token);
    } catch (e) { /* storage refused: the token lives as long as this page */ }
    remembered = token;
  }
  params.delete('token');
  const rest = params.toString();
  window.history.replaceState(window.history.state, '',
    window.location.pathname + window.location.search + (rest ? `#${rest}` : ''));
}

let remembered = '';
try {
  remembered = localStorage.getItem(KEY) || '';
} catch (e) { /* no storage */ }
takeFromAddress();

// The headers every API request carries (none while the page knows no token).
export function tokenHeaders() {
  return remembered ? { 'X-Halvane-Token': remembered } : {};
}
