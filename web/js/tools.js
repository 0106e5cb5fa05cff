// The agent's tools as the backend describes them (GET /api/config
// "tools", in the order it offers them to the model): each { name, label
// (Russian), writes (whether it writes project files), approval (the
// category a step waits for approval under, or null) }. The page keeps the
// list in its state; until it has arrived, or for a tool it does not name,
// a tool is shown by its name and counts as writing nothing.

function find(tools, name) {
  return Array.isArray(tools) ? tools.find((t) => t && t.name === name) : undefined;
}

// The tool's label, else its name.
export function toolLabel(tools, name) {
  const tool = find(tools, name);
  return (tool && typeof tool.label === 'string' && tool.label) || name;
}

// Whether a step of the tool writes project files.
export function writesFiles(tools, name) {
  const tool = find(tools, name);
  return !!tool && tool.writes === true;
}
