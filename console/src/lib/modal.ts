// Keyboard behaviour of the modal dialogs, as a Svelte action on the dialog box:
// - on opening, focus moves into the dialog (its first focusable control, or the box itself);
// - Tab and Shift+Tab cycle inside the topmost open dialog, and focus that lands outside it
//   (a click on the page behind) is brought back;
// - Escape runs `onescape` (when given) for the topmost dialog only;
// - on closing, focus returns to where it was before the dialog opened.
// Dialogs may stack (a confirmation over the serial-number dialog); only the top one reacts.

export interface ModalOptions {
  onescape?: () => void;
}

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([tabindex="-1"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

const stack: HTMLElement[] = [];

export function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hidden && el.getAttribute('aria-hidden') !== 'true');
}

function focusInside(box: HTMLElement): void {
  const first = focusables(box)[0];
  (first ?? box).focus();
}

// The next element for Tab (forward) or Shift+Tab (back) from `from`, wrapping around;
// null when the browser's own order stays inside the box.
export function nextFocus(box: HTMLElement, from: Element | null, back: boolean): HTMLElement | null {
  const items = focusables(box);
  if (items.length === 0) return box;
  const at = from instanceof HTMLElement ? items.indexOf(from) : -1;
  if (at === -1) return back ? items[items.length - 1] : items[0];
  if (back && at === 0) return items[items.length - 1];
  if (!back && at === items.length - 1) return items[0];
  return null;
}

export function modal(box: HTMLElement, options: ModalOptions = {}) {
  let opts = options;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
  stack.push(box);
  const top = () => stack[stack.length - 1] === box;

  function onkeydown(e: KeyboardEvent) {
    if (!top()) return;
    if (e.key === 'Escape') {
      if (opts.onescape) {
        e.preventDefault();
        e.stopPropagation();
        opts.onescape();
      }
      return;
    }
    if (e.key !== 'Tab') return;
    const next = nextFocus(box, document.activeElement, e.shiftKey);
    if (next) {
      e.preventDefault();
      next.focus();
    }
  }

  function onfocusin(e: FocusEvent) {
    if (top() && e.target instanceof Node && !box.contains(e.target)) focusInside(box);
  }

  document.addEventListener('keydown', onkeydown, true);
  document.addEventListener('focusin', onfocusin);
  focusInside(box);

  return {
    update(next: ModalOptions = {}) {
      opts = next;
    },
    destroy() {
      document.removeEventListener('keydown', onkeydown, true);
      document.removeEventListener('focusin', onfocusin);
      const i = stack.indexOf(box);
      if (i >= 0) stack.splice(i, 1);
      // Back to the control that opened the dialog, unless another dialog is still open
      // (it keeps the focus it holds) or that control has gone.
      const below = stack[stack.length - 1];
      if (below) {
        if (!below.contains(document.activeElement)) (before && below.contains(before) ? before : below).focus();
      } else if (before && before.isConnected) {
        before.focus();
      }
    },
  };
}
