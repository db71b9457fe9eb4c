// Shared style classes. They style the widget primitives, which report their
// state through attributes (data-state, data-disabled, aria-pressed) that the
// classes react to. Class names of the page's own making begin with "kv".

export type ButtonVariant = 'primary' | 'outline' | 'ghost' | 'danger';
export type ButtonSize = 'sm' | 'md' | 'icon';

const FOCUS =
  'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-brand';

const BUTTON_BASE = `inline-flex items-center justify-center gap-2 rounded-full font-semibold select-none transition-colors duration-150 disabled:pointer-events-none disabled:opacity-45 data-[disabled]:pointer-events-none data-[disabled]:opacity-45 ${FOCUS}`;

const VARIANTS: Record<ButtonVariant, string> = {
  primary:
    'bg-brand text-white font-bold hover:bg-brand-deep active:scale-[0.98] transition-[background-color,transform]',
  outline:
    'border border-line-strong bg-surface text-ink hover:bg-brand-soft hover:border-brand/40 active:bg-line-strong',
  ghost: 'text-ink-soft font-semibold hover:bg-canvas hover:text-ink active:bg-line-strong',
  danger:
    'border-2 border-bad/30 bg-bad-soft text-bad font-semibold hover:brightness-95 active:brightness-90 transition-[filter,background-color]',
};

const SIZES: Record<ButtonSize, string> = {
  sm: 'h-9 px-3.5 text-xs',
  md: 'h-10 px-4 text-sm',
  icon: 'size-9 p-0',
};

export function btn(variant: ButtonVariant = 'outline', size: ButtonSize = 'sm', extra = ''): string {
  return [BUTTON_BASE, VARIANTS[variant], SIZES[size], extra].filter(Boolean).join(' ');
}

export const card =
  'group relative overflow-hidden rounded-card border border-line bg-surface shadow-card';

export const eyebrow = 'text-[11px] font-bold uppercase tracking-widest text-ink-soft';

export const tab = `inline-flex shrink-0 items-center justify-center gap-2 rounded-full border border-transparent px-5 py-2.5 text-sm font-medium whitespace-nowrap select-none transition duration-150 text-ink-soft hover:text-ink hover:bg-surface/60 data-[state=active]:bg-ink data-[state=active]:text-surface data-[state=active]:font-bold data-[state=active]:hover:bg-ink ${FOCUS}`;

export const switchTrack = `inline-flex h-7 w-12 shrink-0 cursor-pointer items-center rounded-full border-2 border-transparent transition-colors data-[state=checked]:bg-brand data-[state=unchecked]:bg-line data-[disabled]:cursor-not-allowed data-[disabled]:opacity-50 ${FOCUS}`;

export const switchThumb =
  'pointer-events-none block size-5 rounded-full bg-white shadow-tile transition-transform data-[state=unchecked]:translate-x-0.5 data-[state=checked]:translate-x-5';

export const field = `h-9 rounded-lg border border-line bg-raised px-3 text-sm text-ink hover:bg-canvas ${FOCUS}`;

export const chip =
  'inline-flex items-center gap-1.5 rounded-full px-2.5 py-1 text-xs font-semibold transition-colors';

export const indeterminate =
  'kv-indeterminate relative h-1 w-full overflow-hidden rounded-full bg-line';

export const skeleton = 'kv-skeleton';

export const neoBrutalPill = `inline-flex items-center justify-center gap-1.5 rounded-full px-4 py-1.5 text-xs font-bold text-white select-none bg-linear-to-br from-brand to-brand-ink border border-white/30 border-b-[3px] border-b-black/25 shadow-brand hover:brightness-105 active:scale-[0.98] active:border-b-2 active:shadow-tile transition duration-150 ${FOCUS}`;
