import { Eye, EyeOff } from "lucide-react";
import { useState, type InputHTMLAttributes, type ReactNode } from "react";
import { useFormContext, type RegisterOptions } from "react-hook-form";
import { cn } from "../cn";
import { Button } from "./button";

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: ReactNode;
  labelClass?: string;
  wrapperClass?: string;
  error?: string;
  hideErrorText?: boolean;
  append?: ReactNode;
}

export function Input({ label, required, labelClass, wrapperClass, error, hideErrorText, append, className, id, name, ...props }: InputProps) {
  const inputId = id ?? name;
  const errorId = inputId ? `${inputId}-error` : undefined;
  const errorShown = !!error && !hideErrorText;
  return (
    <div className={cn("flex flex-col gap-2", wrapperClass)}>
      {label !== undefined && (
        <label htmlFor={inputId} className={cn("text-sm", labelClass)}>
          {label}
          {required && <span className="text-red-600">*</span>}
        </label>
      )}
      <div className="relative flex items-center">
        <input
          id={inputId}
          name={name}
          required={required}
          aria-invalid={error ? true : undefined}
          aria-describedby={errorShown ? errorId : undefined}
          className={cn(
            "h-14 w-full rounded-md border bg-white pl-6 text-sm text-black focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-lgblue disabled:cursor-not-allowed disabled:opacity-50",
            error ? "border-brand-danger-primary" : "border-white",
            className,
          )}
          {...props}
        />
        {append}
      </div>
      {errorShown && (
        <p id={errorId} className="text-xs text-brand-danger-secondary">
          {error}
        </p>
      )}
    </div>
  );
}

export interface TextInputProps extends Omit<InputProps, "name"> {
  name?: string;
  options?: RegisterOptions;
  overrideError?: string;
}

export function TextInput({ name, options, overrideError, ...props }: TextInputProps) {
  if (!name) throw new Error("You must include a name when using Form.Input.Text component");
  const { register, formState } = useFormContext();
  const fieldError = formState.errors[name]?.message;
  return <Input {...props} {...register(name, options)} error={overrideError ?? (fieldError ? String(fieldError) : undefined)} />;
}

export function PasswordInput({ name, options, ...props }: Omit<TextInputProps, "overrideError">) {
  if (!name) throw new Error("You must include a name when using Form.Input.Password component");
  const { register, formState } = useFormContext();
  const [shown, setShown] = useState(false);
  const fieldError = formState.errors[name]?.message;
  return (
    <Input
      {...props}
      {...register(name, options)}
      type={shown ? "text" : "password"}
      className={cn("pr-12", props.className)}
      error={fieldError ? String(fieldError) : undefined}
      append={
        <Button
          type="button"
          variant="ghost"
          size="sm"
          className="absolute right-1 text-blue"
          onClick={() => setShown((value) => !value)}
        >
          {shown ? <Eye className="size-5" /> : <EyeOff className="size-5" />}
          <span className="sr-only">{shown ? "Hide password" : "Show password"}</span>
        </Button>
      }
    />
  );
}
