// Loads pdf.js for the document viewer and tells the page it is there.
import * as pdfjs from './pdf.min.mjs';
pdfjs.GlobalWorkerOptions.workerSrc = '/pdfjs/pdf.worker.min.mjs';
window.__bryndlemarPdfjs = pdfjs;
window.dispatchEvent(new Event('bryndlemar-pdfjs-ready'));
