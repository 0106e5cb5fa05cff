// memo(Component): a component that renders again only when one of its
// props changed (compared one by one with ===), not whenever its parent
// does. Its own state changes render it as usual.
import { Component, h } from '../vendor/libs.js';

function propsDiffer(a, b) {
  for (const key in a) if (!(key in b)) return true;
  for (const key in b) if (a[key] !== b[key]) return true;
  return false;
}

export function memo(Inner) {
  class Memo extends Component {
    shouldComponentUpdate(next) {
      return propsDiffer(this.props, next);
    }

    render(props) {
      return h(Inner, props);
    }
  }
  Memo.displayName = `Memo(${Inner.displayName || Inner.name})`;
  return Memo;
}
