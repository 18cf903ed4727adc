import type { HttpClient } from "../http-client";
import type { TokenPair } from "../http-types";
import type { AuthResponse, OAuthFinaliseResponse } from "../records";
import { seg } from "./path";

export class AuthService {
  constructor(private readonly http: HttpClient) {}

  async signIn(email: string, password: string): Promise<AuthResponse> {
    const { data } = await this.http.post<AuthResponse>({
      route: "/v1/auth/sign-in",
      body: { usernameOrEmail: email, password },
    });
    this.http.setTokenPair(data.accessToken, data.refreshToken);
    return data;
  }

  async refresh(refreshToken: string): Promise<AuthResponse> {
    const { data } = await this.http.post<AuthResponse>({ route: "/v1/auth/refresh", body: { refreshToken } });
    this.http.setTokenPair(data.accessToken, data.refreshToken);
    return data;
  }

  async getAuthDataFromAppCode(appCode: string): Promise<OAuthFinaliseResponse> {
    const { data } = await this.http.get<OAuthFinaliseResponse>({
      route: "/v1/auth/oauth2/finalise",
      params: { app_code: appCode },
    });
    return data;
  }

  async signUp(payload: Record<string, unknown>): Promise<AuthResponse> {
    const { data } = await this.http.post<AuthResponse>({ route: "/v1/auth/sign-up", body: payload });
    this.http.setTokenPair(data.accessToken, data.refreshToken);
    return data;
  }

  async changePassword(args: { userId: string; currentPassword: string; newPassword: string }): Promise<unknown> {
    const { data } = await this.http.post({
      route: `/v1/auth/${seg(args.userId)}/change-password`,
      body: { currentPassword: args.currentPassword, newPassword: args.newPassword },
    });
    return data;
  }

  async sendForgotPasswordEmail(email: string): Promise<unknown> {
    const { data } = await this.http.post({ route: "/v1/auth/forgot-password", body: { email } });
    return data;
  }

  async validateForgotPasswordToken(userId: string, token: string): Promise<unknown> {
    const { data } = await this.http.get({ route: `/v1/auth/${seg(userId)}/forgot-password/${seg(token)}` });
    return data;
  }

  async completeForgotPassword(userId: string, token: string, password: string): Promise<unknown> {
    const { data } = await this.http.post({
      route: `/v1/auth/${seg(userId)}/forgot-password/${seg(token)}`,
      body: { password },
    });
    return data;
  }

  getTokenPair(): TokenPair {
    return this.http.getTokenPair();
  }

  setTokenPair(accessToken: string | null, refreshToken: string | null): void {
    this.http.setTokenPair(accessToken, refreshToken);
  }
}
