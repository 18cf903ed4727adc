import type { ReactNode } from "react";
import { invoke } from "../services/host";

/** Opens an address of the service's web application in a new window, without referrer. */
export function ExternalLink({ href, className, children, ...props }: { href: string; className?: string; children: ReactNode } & Record<string, unknown>) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer noopener"
      className={className}
      onClick={(event) => {
        if (!window.webkit?.messageHandlers?.quorvalune) return;
        event.preventDefault();
        invoke("plugin:opener|open_url", { url: href }).catch((error) => console.error("Could not open", href, error));
      }}
      {...props}
    >
      {children}
    </a>
  );
}
