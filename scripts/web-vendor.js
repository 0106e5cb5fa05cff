// The browser libraries the web interface uses, bundled once by esbuild into
// web/vendor/libs.js of the app folder (no network needed at run time).
import { h, render, Fragment, Component, createContext, options } from 'preact';
import htm from 'htm';
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';

export { h, render, Fragment, Component, createContext, options, MarkdownIt, DOMPurify, hljs };
export { useState, useEffect, useRef, useMemo, useCallback, useLayoutEffect, useContext } from 'preact/hooks';
export const html = htm.bind(h);
