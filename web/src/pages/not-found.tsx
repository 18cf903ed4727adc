import { Link } from "react-router";

export function NotFoundPage() {
  return (
    <div className="flex min-h-[60vh] flex-1 flex-col items-center justify-center gap-4 text-white">
      <p className="text-2xl font-semibold">404 | Not Found</p>
      <Link to="/" className="text-brand-success-primary underline-offset-4 hover:underline">
        Go back to home
      </Link>
    </div>
  );
}
