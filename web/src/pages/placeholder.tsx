// A route whose screen is not built yet shows its title in the frame.
export function PlaceholderPage({ title }: { title: string }) {
  return (
    <section className="flex flex-1 flex-col gap-4 p-6 md:p-12">
      <h1 className="text-3xl font-semibold text-white">{title}</h1>
    </section>
  );
}
