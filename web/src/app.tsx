export const PRODUCT_NAME = "Quorvalune";

export function App() {
  return (
    <main>
      <h1>{PRODUCT_NAME}</h1>
    </main>
  );
}
