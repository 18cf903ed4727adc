// The fake host installed on jsdom's window for unit tests of the page, with
// the page's handles on "state-store.json" opened afresh on install and
// uninstall.
import { resetHostStoreHandles } from "../services/host-store";
import { FakeHost, type FakeHostOptions } from "./fake-host";

export function installFakeHost(options: FakeHostOptions = {}): FakeHost {
  const fake = new FakeHost(options).install(window);
  resetHostStoreHandles();
  const uninstall = fake.uninstall.bind(fake);
  fake.uninstall = () => {
    uninstall();
    resetHostStoreHandles();
  };
  return fake;
}
