// Touch gestures on the terminals of a phone: a swipe scrolls the history (following the
// finger and, with smooth scrolling on, gliding on after a flick), and a double tap, which
// would zoom a web page, reminds once per page that the key bar's Zoom keys change the text size.

const DOUBLE_TAP_MS = 400;
const TAP_SLOP_PX = 12;
const REMINDER = 'Double-tap does not zoom the terminal: use Zoom+ and Zoom- on the key bar.';

// setUpTouch({ workspace, session(paneBox) → session, pixelScroll() → bool,
//              reminder() → bool, showNotice(text) })
export function setUpTouch({ workspace, session, pixelScroll, reminder, showNotice }) {
  let swipe = null;
  let lastTap = null;
  let glide = 0;
  let reminded = false;

  // The page ends where the on-screen keyboard begins, so the key bar sits right above it.
  const vv = window.visualViewport;
  if (vv) {
    const fit = () => {
      document.body.style.height = `${Math.round(vv.height)}px`;
    };
    vv.addEventListener('resize', fit);
    fit();
  }

  const rowHeight = (s) => {
    const screen = s.element.querySelector('.xterm-screen');
    return screen && s.term.rows ? screen.getBoundingClientRect().height / s.term.rows : 16;
  };

  // Scrolls by whole rows and keeps the rest for the next move.
  const scrollBy = (st, px) => {
    st.rest += px;
    const lines = Math.trunc(st.rest / st.row);
    if (lines) {
      st.session.term.scrollLines(lines);
      st.rest -= lines * st.row;
    }
  };

  workspace.addEventListener('touchstart', (event) => {
    cancelAnimationFrame(glide);
    const box = event.target.closest?.('.pane-body')?.closest('.pane');
    const s = box ? session(box) : null;
    if (!s || event.touches.length !== 1) {
      swipe = null;
      return;
    }
    const t = event.touches[0];
    swipe = { session: s, x: t.clientX, y: t.clientY, startX: t.clientX, startY: t.clientY, rest: 0, row: rowHeight(s), moved: false, v: 0, at: event.timeStamp };
  }, { passive: true });

  workspace.addEventListener('touchmove', (event) => {
    if (!swipe || event.touches.length !== 1) return;
    const t = event.touches[0];
    if (!swipe.moved && Math.hypot(t.clientX - swipe.startX, t.clientY - swipe.startY) < TAP_SLOP_PX) return;
    swipe.moved = true;
    event.preventDefault();
    const dy = swipe.y - t.clientY; // finger up: later lines
    const dt = Math.max(1, event.timeStamp - swipe.at);
    swipe.v = dy / dt;
    swipe.y = t.clientY;
    swipe.at = event.timeStamp;
    scrollBy(swipe, dy);
  }, { passive: false });

  workspace.addEventListener('touchend', (event) => {
    const st = swipe;
    swipe = null;
    if (!st) return;
    if (st.moved) {
      lastTap = null;
      if (pixelScroll() && Math.abs(st.v) > 0.2) startGlide(st);
      return;
    }
    const at = event.timeStamp;
    if (lastTap && at - lastTap.at < DOUBLE_TAP_MS && Math.hypot(st.startX - lastTap.x, st.startY - lastTap.y) < 3 * TAP_SLOP_PX) {
      lastTap = null;
      event.preventDefault(); // no page zoom
      if (reminder() && !reminded) {
        reminded = true;
        showNotice(REMINDER);
      }
      return;
    }
    lastTap = { at, x: st.startX, y: st.startY };
  });

  // A flick glides on, slowing down each frame.
  function startGlide(st) {
    let v = st.v * 16; // pixels per frame
    const frame = () => {
      v *= 0.94;
      if (Math.abs(v) < 0.5) return;
      scrollBy(st, v);
      glide = requestAnimationFrame(frame);
    };
    glide = requestAnimationFrame(frame);
  }
}
