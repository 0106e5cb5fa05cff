// Render counts by component name, for checking which parts of the page
// render while an answer streams. Off unless the page is opened with
// ?count-renders; then window.__halvaneRenders holds { [name]: renders }.
import { options } from '../vendor/libs.js';

export function countRendersIfAsked() {
  if (!new URLSearchParams(window.location.search).has('count-renders')) return;
  const counts = {};
  window.__halvaneRenders = counts;
  // Preact calls options.__r (its _render hook) right before a component
  // renders, and not when shouldComponentUpdate kept it as it was.
  const previous = options.__r;
  options.__r = (vnode) => {
    if (previous) previous(vnode);
    const name = typeof vnode.type === 'function' && (vnode.type.displayName || vnode.type.name);
    if (name) counts[name] = (counts[name] || 0) + 1;
  };
}
