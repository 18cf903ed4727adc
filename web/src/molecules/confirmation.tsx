// The page's one confirmation dialog.
import { createContext, useContext, useState, type ReactNode } from "react";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Button,
} from "../lib/ui";

export interface ConfirmProps {
  title: ReactNode;
  description: ReactNode;
  confirmText?: string;
  cancelText?: string;
  onConfirm(): unknown;
  onCancel?(): void;
}

const ConfirmContext = createContext<{ confirm(props: ConfirmProps): void } | undefined>(undefined);

export function ActionConfirmationProvider({ children }: { children: ReactNode }) {
  const [props, setProps] = useState<ConfirmProps>();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    if (!props) return;
    setBusy(true);
    try {
      await props.onConfirm();
      setOpen(false);
    } catch (error) {
      console.error("The confirmed action failed", error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <ConfirmContext.Provider
      value={{
        confirm: (next) => {
          setProps(next);
          setOpen(true);
        },
      }}
    >
      {children}
      <AlertDialog open={open} onOpenChange={setOpen}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{props?.title}</AlertDialogTitle>
            <AlertDialogDescription>{props?.description}</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel
              onClick={() => {
                props?.onCancel?.();
              }}
            >
              {props?.cancelText ?? "Cancel"}
            </AlertDialogCancel>
            <Button variant="destructive" isLoading={busy} onClick={confirm}>
              {props?.confirmText ?? "Confirm"}
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </ConfirmContext.Provider>
  );
}

export function useConfirm() {
  const value = useContext(ConfirmContext);
  if (!value) throw new Error("useConfirm must be used within a ActionConfirmationProvider");
  return value;
}
