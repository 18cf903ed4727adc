import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class values, drops empty ones and lets a later utility class win over a conflicting earlier one. */
export function cn(...values: ClassValue[]): string {
  return twMerge(clsx(values));
}

type VariantMap = Record<string, Record<string, string>>;
type Selection<V extends VariantMap> = { [K in keyof V]?: keyof V[K] };

/**
 * A style recipe: base classes, named variants and their defaults. An unknown
 * variant value falls back to the default one.
 */
export function recipe<V extends VariantMap>(base: string, variants: V, defaults: { [K in keyof V]: keyof V[K] }) {
  return (selection: Selection<V> & { className?: ClassValue } = {}) => {
    const picked = Object.keys(variants).map((name) => {
      const options = variants[name];
      const wanted = selection[name as keyof V] as string | undefined;
      return wanted !== undefined && wanted in options ? options[wanted] : options[defaults[name as keyof V] as string];
    });
    return cn(base, ...picked, selection.className);
  };
}
