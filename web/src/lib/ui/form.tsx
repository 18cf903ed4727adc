import { zodResolver } from "@hookform/resolvers/zod";
import { useEffect, useRef, useState, type FormHTMLAttributes, type ReactNode } from "react";
import { FormProvider, useForm, type DefaultValues, type FieldValues } from "react-hook-form";
import type { ZodType } from "zod";
import { TextInput } from "./input";

export interface FormRootProps<T extends FieldValues> extends Omit<FormHTMLAttributes<HTMLFormElement>, "onSubmit" | "onChange"> {
  options?: { defaultValues?: DefaultValues<T> };
  schema: ZodType<T, any>;
  onSubmit: (values: T) => unknown;
  onChange?: (values: T, isValid: boolean) => void;
  children?: ReactNode;
}

/**
 * A form validated by its schema: first on submit, then on every change
 * after a failed submit.
 */
function Root<T extends FieldValues>({ options, schema, onSubmit, onChange, children, ...props }: FormRootProps<T>) {
  // The schema is taken once, on first display.
  const [resolver] = useState(() => zodResolver(schema as any));
  const form = useForm<T>({ ...options, resolver: resolver as any, mode: "onSubmit", reValidateMode: "onChange" });
  const changeRef = useRef(onChange);
  changeRef.current = onChange;
  const { isValid } = form.formState;
  useEffect(() => {
    const { unsubscribe } = form.watch((values) => changeRef.current?.(values as T, form.formState.isValid));
    return unsubscribe;
  }, [form]);
  const firstValidity = useRef(true);
  useEffect(() => {
    if (firstValidity.current) {
      firstValidity.current = false;
      return;
    }
    changeRef.current?.(form.getValues(), isValid);
  }, [form, isValid]);
  return (
    <FormProvider {...form}>
      <form noValidate {...props} onSubmit={form.handleSubmit((values) => onSubmit(values))}>
        {children}
      </form>
    </FormProvider>
  );
}

export const Form = { Root, Text: TextInput };
