import { useState } from "react";
import { z } from "zod";
import { getConfig } from "../lib/config";
import { Alert, Button, Form, PasswordInput } from "../lib/ui";
import { SIGN_IN_ERROR, useListenOAuthForDeeplink, useOauth2Redirect, useSignIn, type OAuthProvider } from "../molecules/auth";
import { ExternalLink } from "../molecules/external-link";
import { useRudderstackTracking } from "../molecules/tracking";
import { pageLocation } from "../providers/logout";

const schema = z.object({
  email: z.string().min(1, "Username or email is required"),
  password: z.string().min(1, "Password is required"),
});
type SignInInput = z.infer<typeof schema>;

const PROVIDERS: { id: OAuthProvider; name: string; icon: React.ReactNode }[] = [
  {
    id: "google",
    name: "Google",
    icon: (
      <svg viewBox="0 0 24 24" className="size-5" aria-hidden="true">
        <path fill="#4285F4" d="M22.5 12.3c0-.8-.1-1.5-.2-2.3H12v4.3h5.9a5 5 0 0 1-2.2 3.3v2.8h3.5c2.1-1.9 3.3-4.8 3.3-8.1z" />
        <path fill="#34A853" d="M12 23c3 0 5.5-1 7.3-2.7l-3.5-2.8c-1 .7-2.3 1.1-3.8 1.1-2.9 0-5.4-2-6.3-4.6H2.1v2.9A11 11 0 0 0 12 23z" />
        <path fill="#FBBC05" d="M5.7 14c-.2-.7-.4-1.4-.4-2s.1-1.4.4-2V7.1H2.1a11 11 0 0 0 0 9.8L5.7 14z" />
        <path fill="#EA4335" d="M12 5.4c1.6 0 3.1.6 4.2 1.7l3.2-3.2A11 11 0 0 0 2.1 7.1L5.7 10C6.6 7.4 9.1 5.4 12 5.4z" />
      </svg>
    ),
  },
  {
    id: "apple",
    name: "Apple",
    icon: (
      <svg viewBox="0 0 24 24" className="size-5" aria-hidden="true">
        <path
          fill="#000"
          d="M16.4 12.6c0-2.6 2.1-3.8 2.2-3.9-1.2-1.8-3.1-2-3.7-2-1.6-.2-3.1.9-3.9.9-.8 0-2-.9-3.3-.9-1.7 0-3.3 1-4.2 2.5-1.8 3.1-.5 7.7 1.3 10.2.8 1.2 1.8 2.6 3.1 2.5 1.2 0 1.7-.8 3.2-.8s1.9.8 3.2.8c1.3 0 2.2-1.2 3-2.4.9-1.4 1.3-2.7 1.3-2.8-.1 0-2.5-1-2.5-4.1zM13.9 5c.7-.8 1.1-1.9 1-3-1 0-2.1.7-2.8 1.5-.6.7-1.2 1.8-1 2.9 1.1.1 2.1-.6 2.8-1.4z"
        />
      </svg>
    ),
  },
  {
    id: "microsoft",
    name: "Microsoft",
    icon: (
      <svg viewBox="0 0 24 24" className="size-5" aria-hidden="true">
        <path fill="#F25022" d="M2 2h9.5v9.5H2z" />
        <path fill="#7FBA00" d="M12.5 2H22v9.5h-9.5z" />
        <path fill="#00A4EF" d="M2 12.5h9.5V22H2z" />
        <path fill="#FFB900" d="M12.5 12.5H22V22h-9.5z" />
      </svg>
    ),
  },
];

export function SignInPage() {
  const { execute, status } = useSignIn();
  const { redirect } = useOauth2Redirect();
  const tracking = useRudderstackTracking();
  const { error: providerError, resetError } = useListenOAuthForDeeplink();
  const [passwordError, setPasswordError] = useState("");
  const webApp = getConfig().WEB_APP_URL;

  // A provider error takes precedence; it is shown as text, never as markup.
  const shownError = providerError || passwordError;

  const submit = async (values: SignInInput) => {
    resetError();
    setPasswordError("");
    try {
      await execute(values);
      pageLocation.reloadAt("/zones/selection");
    } catch (error) {
      console.error("Sign-in failed", error);
      resetError();
      setPasswordError(SIGN_IN_ERROR);
    }
  };

  return (
    <div className="flex min-h-screen w-full justify-center bg-brand-background-primary-inverse px-4 py-12 text-brand-text-primary-inverse">
      <div className="flex w-full max-w-sm flex-col gap-6">
        <div className="flex justify-center rounded-md bg-brand-background-primary px-6 py-5">
          <img src="/assets/quorvalune.svg" alt="Quorvalune logo" className="h-7" />
        </div>
        {shownError && <Alert message={shownError} type="error" className="rounded-md" />}
        <div className="flex flex-col gap-3 rounded-md border border-black/10 bg-white p-4">
          {PROVIDERS.map((provider) => (
            <button
              key={provider.id}
              type="button"
              aria-label={`Sign in with ${provider.name}`}
              className="flex h-12 cursor-pointer items-center justify-center gap-2 rounded-md border border-black/20 bg-white text-base font-medium text-black hover:bg-black/5"
              onClick={() =>
                redirect({ type: "signin", provider: provider.id, tracking }).catch((failure) =>
                  console.error("Could not open the provider's sign-in", failure),
                )
              }
            >
              Sign in with {provider.icon}
            </button>
          ))}
        </div>
        <Form.Root<SignInInput> schema={schema} options={{ defaultValues: { email: "", password: "" } }} onSubmit={submit} className="flex flex-col gap-5">
          <Form.Text
            name="email"
            label="Email address"
            type="text"
            inputMode="email"
            autoFocus
            autoComplete="email"
            autoCapitalize="none"
            labelClass="font-semibold"
          />
          <PasswordInput name="password" label="Password" autoComplete="current-password" labelClass="font-semibold" />
          <ExternalLink href={`${webApp}/forgot-password`} className="self-end text-sm text-blue underline-offset-4 hover:underline">
            Forgot your password?
          </ExternalLink>
          <Button type="submit" variant="defaultInverse" isLoading={status === "pending"} className="w-full rounded-pill">
            Login
          </Button>
          <p className="text-center text-sm">
            <ExternalLink href={`${webApp}/sign-up`} className="font-semibold text-blue underline-offset-4 hover:underline">
              Sign up
            </ExternalLink>
          </p>
        </Form.Root>
      </div>
    </div>
  );
}
