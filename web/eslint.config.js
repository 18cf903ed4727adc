// @ts-check
// Lint of the page: typescript-eslint's recommended rules (syntax only, no
// type information), the React hooks rules and the accessibility rules of
// jsx-a11y. `npm run lint`; scripts/test runs it.
import { createRequire } from "node:module";
import Module from "node:module";

// The page compiles with TypeScript 7, whose package has no JavaScript API;
// typescript-eslint's parser needs that API, so while linting its
// `require("typescript")` gets TypeScript 5 (the lint-typescript package).
const require = createRequire(import.meta.url);
const lintTypescript = require.resolve("lint-typescript");
const resolve = /** @type {any} */ (Module)._resolveFilename;
/** @type {any} */ (Module)._resolveFilename = function (/** @type {string} */ request, /** @type {unknown[]} */ ...rest) {
  return resolve.call(this, request === "typescript" ? lintTypescript : request, ...rest);
};

const { default: tseslint } = await import("typescript-eslint");
const { default: reactHooks } = await import("eslint-plugin-react-hooks");
const { default: jsxA11y } = await import("eslint-plugin-jsx-a11y");

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "test-output/**", "dev-service/.media/**", "**/*.js", "**/*.cjs", "**/*.mjs"] },
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks, "jsx-a11y": jsxA11y },
    rules: {
      // The classic hooks rules; the React Compiler's rules of the plug-in's
      // recommended set are left out (the page is not compiled by it).
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
      ...jsxA11y.flatConfigs.recommended.rules,
      // The sign-in screen focuses its e-mail field and the search screen its
      // box when they open, as staff expect.
      "jsx-a11y/no-autofocus": "off",
      // Stylistic here: wire-format records and test doubles are typed loosely on purpose.
      "@typescript-eslint/no-explicit-any": "off",
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
    },
  },
);
