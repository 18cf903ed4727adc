import { useEffect, useState } from "react";

/**
 * Whether the media query matches: false on the first display, evaluated
 * right after it and on every resize of the window.
 */
export function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(false);
  useEffect(() => {
    const evaluate = () => setMatches(window.matchMedia(query).matches);
    evaluate();
    window.addEventListener("resize", evaluate);
    return () => window.removeEventListener("resize", evaluate);
  }, [query]);
  return matches;
}
