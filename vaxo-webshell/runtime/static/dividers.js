// Dividers between the children of a split: dragging one moves the share of the two panes
// beside it live; letting go writes the shares of the whole split into its layout nodes
// (percent, adding up to 100, each within the agent's 5..95) and hands the tree back to be
// stored.

const MIN_SHARE = 5;
const MAX_SHARE = 95;

// items: [{ node, wrap, share }] in order; direction: "row" (side by side) or "column".
// hooks: { start(), move(), end(changed) }: end(true) means the nodes carry new sizes.
export function withDividers(items, direction, hooks) {
  const out = [];
  items.forEach((item, i) => {
    if (i > 0) out.push(divider(items, i - 1, direction, hooks));
    out.push(item.wrap);
  });
  return out;
}

function divider(items, index, direction, hooks) {
  const horizontal = direction === 'row';
  const el = document.createElement('div');
  el.className = `split-divider ${horizontal ? 'divider-row' : 'divider-column'}`;
  el.setAttribute('role', 'separator');
  el.setAttribute('aria-orientation', horizontal ? 'vertical' : 'horizontal');
  el.setAttribute('aria-label', 'Resize panes');
  let drag = null;

  const apply = () => {
    for (const it of items) it.wrap.style.flex = `${it.share} 1 0`;
  };

  el.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 && event.pointerType === 'mouse') return;
    event.preventDefault();
    const a = items[index];
    const b = items[index + 1];
    const ra = a.wrap.getBoundingClientRect();
    const rb = b.wrap.getBoundingClientRect();
    drag = {
      id: event.pointerId,
      start: horizontal ? ra.left : ra.top,
      pixels: horizontal ? ra.width + rb.width : ra.height + rb.height,
      shares: a.share + b.share,
      moved: false,
    };
    el.setPointerCapture?.(event.pointerId);
    el.classList.add('dragging');
    hooks.start();
  });

  el.addEventListener('pointermove', (event) => {
    if (!drag || event.pointerId !== drag.id || drag.pixels <= 0) return;
    const pos = horizontal ? event.clientX : event.clientY;
    const total = items.reduce((sum, it) => sum + it.share, 0);
    // Each side keeps at least the smallest share the agent accepts.
    const least = (MIN_SHARE / 100) * total;
    let first = ((pos - drag.start) / drag.pixels) * drag.shares;
    first = Math.max(least, Math.min(drag.shares - least, first));
    items[index].share = first;
    items[index + 1].share = drag.shares - first;
    drag.moved = true;
    apply();
    hooks.move();
  });

  const finish = (event) => {
    if (!drag || event.pointerId !== drag.id) return;
    const moved = drag.moved;
    drag = null;
    el.classList.remove('dragging');
    if (moved) {
      const total = items.reduce((sum, it) => sum + it.share, 0) || 1;
      for (const it of items) {
        const pct = Math.round(((it.share * 100) / total) * 100) / 100;
        it.node.size = Math.max(MIN_SHARE, Math.min(MAX_SHARE, pct));
      }
    }
    hooks.end(moved);
  };
  el.addEventListener('pointerup', finish);
  el.addEventListener('pointercancel', finish);
  return el;
}
