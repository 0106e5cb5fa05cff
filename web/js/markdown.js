// Model text as safe HTML: markdown-it (raw HTML off), highlight.js for code,
// then DOMPurify. Links open outside the app. While an answer streams, only
// the unfinished last block is parsed again: finished blocks are rendered
// once and kept. A finished message is rendered once per text (see
// markdownHtml): showing it again, or another message with the same text,
// takes the kept HTML.
import { MarkdownIt, DOMPurify, hljs } from '../vendor/libs.js';

const md = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight(code, lang) {
    try {
      if (lang && hljs.getLanguage(lang)) return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
      return hljs.highlightAuto(code).value;
    } catch (e) {
      return '';
    }
  },
});

// "README.md" is a file name, not a web address.
md.linkify.set({ fuzzyLink: false });

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export function renderMarkdown(text) {
  return DOMPurify.sanitize(md.render(text || ''), { USE_PROFILES: { html: true } });
}

// Adds a copy button to every code block of `root` that has none yet.
export function decorateCode(root) {
  for (const pre of root.querySelectorAll('pre')) {
    if (pre.querySelector(':scope > .copy-code')) continue;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'copy-code';
    button.textContent = 'Копировать';
    button.setAttribute('aria-label', 'Копировать код');
    pre.appendChild(button);
  }
}

// The HTML of a finished message's text, code blocks with their copy
// buttons (as decorateCode adds them): rendered once, then kept (the most
// recent KEPT texts). The sanitized HTML holds no "</pre>" but the ends of
// code blocks (text has its "<" escaped), so the buttons go in as text.
const KEPT = 1500;
const kept = new Map();
const COPY_BUTTON = '<button type="button" class="copy-code" aria-label="Копировать код">Копировать</button>';

export function markdownHtml(text) {
  const key = text || '';
  let rendered = kept.get(key);
  if (rendered !== undefined) {
    kept.delete(key);  // the most recently used come last
    kept.set(key, rendered);
    return rendered;
  }
  rendered = renderMarkdown(key).replaceAll('</pre>', `${COPY_BUTTON}</pre>`);
  kept.set(key, rendered);
  if (kept.size > KEPT) kept.delete(kept.keys().next().value);
  return rendered;
}

// Renders a growing text into `root` incrementally.
export class StreamingMarkdown {
  constructor(root) {
    this.root = root;
    this.stable = document.createElement('div');
    this.tail = document.createElement('div');
    root.replaceChildren(this.stable, this.tail);
    this.stableLength = 0;  // characters of the text rendered into `stable`
    this.scanned = 0;       // characters whose line structure is known
    this.inFence = false;
    this.lastBoundary = 0;  // end of the last blank line outside a fence
  }

  scan(text) {
    let i = this.scanned;
    while (i < text.length) {
      const nl = text.indexOf('\n', i);
      if (nl < 0) break;  // the last line is unfinished
      const line = text.slice(i, nl);
      if (/^\s{0,3}(```|~~~)/.test(line)) this.inFence = !this.inFence;
      else if (!this.inFence && line.trim() === '') this.lastBoundary = nl + 1;
      i = nl + 1;
    }
    this.scanned = i;
  }

  update(text) {
    this.scan(text);
    if (this.lastBoundary > this.stableLength) {
      const block = document.createElement('div');
      block.innerHTML = renderMarkdown(text.slice(this.stableLength, this.lastBoundary));
      decorateCode(block);
      this.stable.appendChild(block);
      this.stableLength = this.lastBoundary;
    }
    this.tail.innerHTML = renderMarkdown(text.slice(this.stableLength));
    decorateCode(this.tail);
  }
}
