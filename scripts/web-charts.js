// The history charts of the dashboard page (uPlot), bundled by esbuild into
// web/vendor/charts.js with its style sheet in web/vendor/uplot.css.
import uPlot from 'uplot';

export { uPlot };
