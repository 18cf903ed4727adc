// Entry of the fake host's in-page bundle: reads its options from
// window.__QV_FAKE_HOST_OPTIONS__ and leaves the host at window.__QV_FAKE_HOST__
// for the test to drive (page.evaluate).
import { FakeHost, type FakeHostOptions } from "./fake-host";

declare global {
  interface Window {
    __QV_FAKE_HOST_OPTIONS__?: FakeHostOptions;
    __QV_FAKE_HOST__?: FakeHost;
  }
}

window.__QV_FAKE_HOST__ = new FakeHost(window.__QV_FAKE_HOST_OPTIONS__ ?? {}).install(window);
