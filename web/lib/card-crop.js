// The crop dialog's geometry: the picture covers the frame at zoom 1, is
// zoomed about the centre and shifted by offsets given as fractions of the
// frame. The same drawing serves the dialog's canvas (at twice the target
// size) and the picture that is kept (at the target size).

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;
export const ZOOM_STEP = 0.01;
// One wheel notch or zoom key multiplies or divides the zoom by this.
export const ZOOM_FACTOR = 1.06;
// One arrow key moves the picture by this fraction of the frame; with Shift five times as far.
export const MOVE_STEP = 0.02;
const MOVE_FAST = 5;

// How large the dialog shows its canvas, in target pixels per pixel.
export const SHOWN_SCALE = Object.freeze({avatar: 2, full: 1.25});

export function clampZoom(z) {
  const v = Number(z);
  if (!Number.isFinite(v)) return ZOOM_MIN;
  // On the slider's steps of 0.01.
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(v * 100) / 100));
}

// A crop: {zoom, x, y}, x and y the offsets as fractions of the frame.
export function newCrop() {
  return {zoom: 1, x: 0, y: 0};
}

// Where the bitmap (bw × bh) lands in a frame of fw × fh.
export function placement(bw, bh, fw, fh, {zoom, x, y}) {
  const scale = Math.max(fw / bw, fh / bh) * zoom;
  const w = bw * scale;
  const h = bh * scale;
  return {x: (fw - w) / 2 + x * fw, y: (fh - h) / 2 + y * fh, w, h};
}

// Draws the crop on a 2D context whose canvas is fw × fh: white first, for
// a picture moved off an edge and for transparent pictures.
export function drawCrop(ctx, bitmap, fw, fh, crop) {
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, fw, fh);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  const p = placement(bitmap.width, bitmap.height, fw, fh, crop);
  ctx.drawImage(bitmap, p.x, p.y, p.w, p.h);
}

// A wheel turn: up (negative deltaY) zooms in.
export function wheelZoom(crop, deltaY) {
  if (!deltaY) return crop;
  const z = deltaY < 0 ? crop.zoom * ZOOM_FACTOR : crop.zoom / ZOOM_FACTOR;
  return {...crop, zoom: clampZoom(z)};
}

// A drag of (dx, dy) pixels over a canvas shown w × h pixels large.
export function dragBy(crop, dx, dy, shownW, shownH) {
  return {...crop, x: crop.x + dx / shownW, y: crop.y + dy / shownH};
}

const MOVES = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1]
};

// The crop after a key, or null for a key the crop area does not use.
// Arrows move the picture, + and PageUp zoom in, - and PageDown zoom out,
// Home puts it back as it was first shown.
export function keyCrop(crop, key, shift = false) {
  if (MOVES[key]) {
    const step = MOVE_STEP * (shift ? MOVE_FAST : 1);
    const [dx, dy] = MOVES[key];
    return {...crop, x: round(crop.x + dx * step), y: round(crop.y + dy * step)};
  }
  if (key === '+' || key === '=' || key === 'PageUp') return {...crop, zoom: clampZoom(crop.zoom * ZOOM_FACTOR)};
  if (key === '-' || key === '_' || key === 'PageDown') return {...crop, zoom: clampZoom(crop.zoom / ZOOM_FACTOR)};
  if (key === 'Home') return newCrop();
  return null;
}

// Offsets kept to a few decimals, so that steps add up to round figures.
function round(v) {
  return Math.round(v * 1e4) / 1e4;
}

// What the crop is, for the screen reader: zoom in percent and the
// offsets in percent of the frame.
export function cropFigures(crop) {
  return {zoom: Math.round(crop.zoom * 100), x: Math.round(crop.x * 100), y: Math.round(crop.y * 100)};
}
