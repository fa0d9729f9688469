// MathJax's TeX input and SVG output over the lite adaptor, for Qt's JavaScript engine (no DOM,
// no timers). One function: texToSvg(latex, display, colour) -> {svg, x, y, width, height} or
// {error}. The viewBox is in thousandths of an em, the baseline at y = 0.
import {mathjax} from 'mathjax-full/js/mathjax.js';
import {TeX} from 'mathjax-full/js/input/tex.js';
import {SVG} from 'mathjax-full/js/output/svg.js';
import {liteAdaptor} from 'mathjax-full/js/adaptors/liteAdaptor.js';
import {RegisterHTMLHandler} from 'mathjax-full/js/handlers/html.js';
import 'mathjax-full/js/input/tex/base/BaseConfiguration.js';
import 'mathjax-full/js/input/tex/ams/AmsConfiguration.js';
import 'mathjax-full/js/input/tex/amscd/AmsCdConfiguration.js';
import 'mathjax-full/js/input/tex/boldsymbol/BoldsymbolConfiguration.js';
import 'mathjax-full/js/input/tex/braket/BraketConfiguration.js';
import 'mathjax-full/js/input/tex/cancel/CancelConfiguration.js';
import 'mathjax-full/js/input/tex/cases/CasesConfiguration.js';
import 'mathjax-full/js/input/tex/centernot/CenternotConfiguration.js';
import 'mathjax-full/js/input/tex/color/ColorConfiguration.js';
import 'mathjax-full/js/input/tex/configmacros/ConfigMacrosConfiguration.js';
import 'mathjax-full/js/input/tex/enclose/EncloseConfiguration.js';
import 'mathjax-full/js/input/tex/extpfeil/ExtpfeilConfiguration.js';
import 'mathjax-full/js/input/tex/gensymb/GensymbConfiguration.js';
import 'mathjax-full/js/input/tex/mathtools/MathtoolsConfiguration.js';
import 'mathjax-full/js/input/tex/mhchem/MhchemConfiguration.js';
import 'mathjax-full/js/input/tex/newcommand/NewcommandConfiguration.js';
import 'mathjax-full/js/input/tex/physics/PhysicsConfiguration.js';
import 'mathjax-full/js/input/tex/textcomp/TextcompConfiguration.js';
import 'mathjax-full/js/input/tex/textmacros/TextMacrosConfiguration.js';
import 'mathjax-full/js/input/tex/upgreek/UpgreekConfiguration.js';

const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);

// No 'noundefined' and no 'noerrors': unknown macros and bad TeX fail, so the caller shows the source.
const tex = new TeX({
  packages: ['base', 'ams', 'amscd', 'boldsymbol', 'braket', 'cancel', 'cases', 'centernot', 'color',
             'configmacros', 'enclose', 'extpfeil', 'gensymb', 'mathtools', 'mhchem', 'newcommand',
             'physics', 'textcomp', 'textmacros', 'upgreek'],
  macros: {
    dddot: ['{\\overset{\\text{...}}{#1}}', 1],
    ddddot: ['{\\overset{\\text{....}}{#1}}', 1],
  },
  maxMacros: 1000,
  formatError: (jax, error) => { throw error; },
});
// 'global' puts the glyphs in a shared defs block that a single SVG never sees.
const output = new SVG({fontCache: 'local'});
const document = mathjax.document('', {InputJax: tex, OutputJax: output});

// Glyph parts such as the dots of \dddot reach outside the box MathJax reports.
const PAD = 250;

export function texToSvg(latex, display, colour) {
  try {
    const container = document.convert(String(latex), {display: !!display, em: 16, ex: 8, containerWidth: 80 * 16});
    const svg = adaptor.firstChild(container);
    const box = String(adaptor.getAttribute(svg, 'viewBox')).split(/\s+/).map(Number);
    if (box.length !== 4 || box.some((v) => !isFinite(v))) return {error: 'no viewBox'};
    const [x, y, width, height] = [box[0] - PAD, box[1] - PAD, box[2] + 2 * PAD, box[3] + 2 * PAD];
    adaptor.setAttribute(svg, 'viewBox', [x, y, width, height].join(' '));
    adaptor.setAttribute(svg, 'width', String(width));
    adaptor.setAttribute(svg, 'height', String(height));
    adaptor.removeAttribute(svg, 'style');
    adaptor.setAttribute(svg, 'color', String(colour));
    return {svg: adaptor.outerHTML(svg), x, y, width, height};
  } catch (error) {
    // TeX errors are not Error objects; their message is all that matters.
    return {error: String((error && error.message) || error)};
  }
}
