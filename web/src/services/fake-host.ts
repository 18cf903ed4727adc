// The fake host installed for unit tests of the page's services and stores,
// with the handles on "state-store.json" opened afresh.
import { FakeHost, type FakeHostOptions } from "../testing/fake-host";
import { resetHostStoreHandles } from "./host-store";

export type { FakeHost };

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
