import { Download, Heart, House, MapPin, Menu, Search, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { cn } from "../lib/cn";
import { getConfig } from "../lib/config";
import { CaretIcon, QueueIcon } from "../lib/icons";
import { CustomLink } from "../lib/ui";
import { logout } from "../providers/logout";
import { useNetworkStore } from "../stores/network-store";
import { ExternalLink } from "./external-link";
import { frameSlots } from "./frame-slots";
import { MobileOfflineBanner } from "./offline-banners";
import { useCurrentUserLoaded } from "./user-provider";

interface NavEntry {
  label: string;
  to: string;
  icon: ReactNode;
  offline: boolean;
  target?: string;
}

const NAV: NavEntry[] = [
  { label: "Home", to: "/", icon: <House className="size-[18px]" />, offline: false },
  { label: "Search", to: "/search", icon: <Search className="size-[18px]" />, offline: false },
  {
    label: "Favorites",
    to: "/favourites",
    icon: <Heart className="size-[18px]" />,
    offline: false,
    target: "favorites-nav-button",
  },
  { label: "Downloaded", to: "/downloaded", icon: <Download className="size-[18px]" />, offline: true },
  { label: "Music Queue", to: "/queue", icon: <QueueIcon className="size-4" />, offline: false },
  { label: "Zones", to: "/zones", icon: <MapPin className="size-[18px]" />, offline: false },
];

function useIsDesktop(): boolean {
  const query = "(min-width: 768px)";
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const update = () => setMatches(window.matchMedia(query).matches);
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return matches;
}

const entryClass = (current: boolean) =>
  cn("flex items-center gap-3 text-lg", current ? "text-white" : "text-nav-inactive hover:text-white");

export function SideBar({ expanded, onToggleExpanded }: { expanded: boolean; onToggleExpanded(): void }) {
  const [isOpen, setIsOpen] = useState(false);
  const isOnline = useNetworkStore((s) => s.isOnline);
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const isDesktop = useIsDesktop();
  const userLoaded = useCurrentUserLoaded();

  useEffect(() => setIsOpen(false), [pathname]);

  const showBack = pathname !== "/" && !(pathname === "/downloaded" && !isOnline);
  const wideLogo = expanded || window.innerWidth < 640;
  const showLabels = !isDesktop || expanded;
  const myAccount = `${getConfig().WEB_APP_URL}/my-account`;

  const entries = (
    <>
      {NAV.map((entry) => (
        <CustomLink
          key={entry.to}
          to={entry.to}
          disabled={!isOnline && !entry.offline}
          aria-current={pathname === entry.to ? "page" : undefined}
          data-intercom-target={entry.target}
          className={entryClass(pathname === entry.to)}
        >
          {isDesktop && entry.icon}
          {showLabels && <span>{entry.label}</span>}
        </CustomLink>
      ))}
      {isDesktop && expanded && isOnline && <frameSlots.ZoneSidebarTrigger />}
      {!isDesktop && userLoaded && (
        <>
          <ExternalLink href={myAccount} className={entryClass(false)}>
            My Account
          </ExternalLink>
          <Link to="/settings" className={entryClass(pathname === "/settings")}>
            Settings
          </Link>
          <button type="button" className={cn(entryClass(false), "cursor-pointer")} onClick={() => void logout()}>
            Log out
          </button>
        </>
      )}
    </>
  );

  if (!isDesktop) {
    return (
      <nav
        aria-label="Main"
        className={cn(
          "no-scrollbar fixed inset-x-0 top-0 z-40 bg-sidebar pt-[env(safe-area-inset-top)]",
          isOpen && "bottom-0 z-[60] flex flex-col",
        )}
      >
        <div className="relative flex h-[var(--sidebar-height)] items-center justify-between px-4">
          <div className="w-8">
            {showBack && (
              <button type="button" aria-label="Back" className="cursor-pointer" onClick={() => navigate(-1)}>
                <CaretIcon variant="left" />
              </button>
            )}
          </div>
          <CustomLink to="/" disabled={!isOnline}>
            <img src="/assets/quorvalune.svg" alt="Quorvalune logo" className="w-28" />
          </CustomLink>
          <button
            type="button"
            aria-label={isOpen ? "Close menu" : "Open menu"}
            className="w-8 cursor-pointer text-white"
            onClick={() => setIsOpen((open) => !open)}
          >
            {isOpen ? <X className="ml-auto size-[18px]" /> : <Menu className="ml-auto size-[18px]" />}
          </button>
        </div>
        <MobileOfflineBanner />
        {isOpen && (
          <div className="flex flex-1 flex-col items-center gap-6 bg-mobile-menu py-6">{entries}</div>
        )}
      </nav>
    );
  }

  return (
    <nav
      aria-label="Main"
      className={cn(
        "no-scrollbar sticky top-0 flex h-screen flex-col gap-6 overflow-y-auto bg-sidebar",
        expanded ? "w-56 px-8 py-6" : "w-20 py-6 pl-6",
        // Its entries end above the player bar, which lies over its foot.
        "pb-[calc(1.5rem+var(--player-bar-height,0px))]",
      )}
    >
      <div className="flex items-center gap-2">
        <CustomLink to="/" disabled={!isOnline} className={expanded ? "w-3/4" : ""}>
          <img
            src={wideLogo ? "/assets/quorvalune.svg" : "/assets/m-quorvalune.png"}
            alt="Quorvalune logo"
            className={expanded ? "w-full" : "size-6"}
          />
        </CustomLink>
        <button
          type="button"
          aria-label={expanded ? "Collapse sidebar" : "Expand sidebar"}
          className="cursor-pointer"
          onClick={onToggleExpanded}
        >
          <CaretIcon variant={expanded ? "left" : "right"} className="text-nav-inactive" />
        </button>
      </div>
      <div className="flex flex-col items-start gap-6">{entries}</div>
    </nav>
  );
}
