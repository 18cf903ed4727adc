import { Children, isValidElement, type ElementType, type ReactElement, type ReactNode } from "react";
import { Link, type LinkProps } from "react-router";
import { cn } from "../cn";
import { SpinnerIcon } from "../icons";

export function Show({ show, children }: { show: boolean; children?: ReactNode }) {
  return show ? <>{children}</> : null;
}

export function Conditional({ show, children }: { show: boolean; children: ReactNode }) {
  const list = Children.toArray(children);
  if (list.length !== 2) throw new Error("Conditional component requires exactly two children.");
  return <>{show ? list[0] : list[1]}</>;
}

export function Case({ condition, children }: { condition?: boolean; children?: ReactNode }) {
  return condition ? <>{children}</> : null;
}

/** Shows the first child whose `condition` is true, else the last child without a `condition`. */
export function Switch({ children }: { children?: ReactNode }) {
  let fallback: ReactElement | undefined;
  for (const child of Children.toArray(children)) {
    if (!isValidElement<{ condition?: boolean; children?: ReactNode }>(child)) continue;
    if (!("condition" in child.props)) {
      fallback = child;
      continue;
    }
    if (child.props.condition) return <>{child.props.children}</>;
  }
  if (!fallback) return null;
  // A Case without a condition shows its children; any other default child shows itself.
  return fallback.type === Case ? <>{(fallback.props as { children?: ReactNode }).children}</> : fallback;
}

export function Text<T extends ElementType = "span">({
  as,
  className,
  ...props
}: { as?: T; className?: string; children?: ReactNode } & Record<string, unknown>) {
  const Element: ElementType = as ?? "span";
  return <Element className={cn("block text-base text-white", className)} {...props} />;
}

export function CustomLink({ to, className, disabled = false, children, ...props }: LinkProps & { disabled?: boolean }) {
  if (disabled) {
    return (
      <span aria-disabled="true" className={cn(className, "cursor-not-allowed opacity-10")}>
        {children as ReactNode}
      </span>
    );
  }
  return (
    <Link to={to} className={className} {...props}>
      {children}
    </Link>
  );
}

const LOADING_SIZE = { "4": "size-4", "8": "size-8", "12": "size-12", "16": "size-16" } as const;

export function Loading({ dark = false, size = "8" }: { dark?: boolean; size?: keyof typeof LOADING_SIZE }) {
  return (
    <div
      role="status"
      aria-label="Loading"
      className="flex h-screen min-h-screen w-full items-center justify-center bg-brand-background-primary md:h-full"
    >
      <SpinnerIcon className={cn(LOADING_SIZE[size] ?? LOADING_SIZE["8"], dark && "text-brand-background-primary")} />
    </div>
  );
}

const ALERT_TYPE = {
  error: "bg-brand-danger-primary border-brand-danger-primary",
  success: "border-success-border",
  info: "border-info-border",
} as const;

export function Alert({
  message,
  type = "error",
  button,
  link,
  fullView = false,
  className,
}: {
  message: ReactNode;
  type?: keyof typeof ALERT_TYPE;
  button?: ReactNode;
  link?: string;
  fullView?: boolean;
  className?: string;
}) {
  const text = cn("py-4 pl-6 pr-6 text-lg lg:py-6 break-words", !button && "w-full text-center md:text-left", fullView && "lg:pl-10");
  return (
    <div
      role="alert"
      className={cn(
        "flex w-full flex-wrap items-center border-t-[3px] bg-lgblue text-white",
        ALERT_TYPE[type],
        fullView && "-mx-6 w-[calc(100%+48px)]",
        className,
      )}
    >
      {link ? (
        <a href={link} className={text}>
          {message}
        </a>
      ) : (
        <p className={text}>{message}</p>
      )}
      {button}
    </div>
  );
}
