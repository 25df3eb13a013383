// What the pages' benchmarks share for their figures.

// The median of `xs` (numbers; the mean of the middle two for an even count).
export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
