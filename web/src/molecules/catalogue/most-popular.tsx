// The home screen's greeting carousel: one popular playlist per slide,
// advancing every 4 s while the pointer is away (not on narrow windows).
import useEmblaCarousel from "embla-carousel-react";
import { useCallback, useEffect, useRef } from "react";
import { ContextType, type Playlist } from "../../../sdk";
import { cn } from "../../lib/cn";
import { formatDuration, totalDuration } from "../../lib/format";
import { imageAddress } from "../../lib/image-address";
import { useGetCurrentUser } from "../../use-cases/user";
import { PlayResumeButton } from "../player/play-resume-button";

export const AUTOPLAY_DELAY_MS = 4_000;
const NARROW = "(max-width: 768px)";
/** The carousel's slide speed (the library's scroll duration; lower is faster, its default 25). */
export const SLIDE_DURATION = 20;
/** A slide this close to its place (in px), and this slow (px per step), is put at rest. */
const REST_PX = 0.5;

export function MostPopular({ playlists }: { playlists: Playlist[] }) {
  const [viewport, api] = useEmblaCarousel({ loop: true, duration: SLIDE_DURATION });
  const { data: user } = useGetCurrentUser();
  const greeting = user?.firstName ? `Hello ${user.firstName}` : "Hello";
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const pointerOver = useRef(false);

  const cancel = useCallback(() => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = undefined;
  }, []);
  const schedule = useCallback(() => {
    cancel();
    if (!api || pointerOver.current || window.matchMedia(NARROW).matches) return;
    const count = api.slideNodes().length;
    if (count === 0) return;
    const index = api.selectedScrollSnap() % count;
    timer.current = setTimeout(() => api.scrollTo((index + 1) % count), AUTOPLAY_DELAY_MS);
  }, [api, cancel]);

  useEffect(() => {
    if (!api) return;
    schedule();
    api.on("settle", schedule).on("reInit", schedule).on("pointerDown", cancel);
    return () => {
      cancel();
      api.off("settle", schedule).off("reInit", schedule).off("pointerDown", cancel);
    };
  }, [api, schedule, cancel]);

  // The carousel eases a slide in until it is within a thousandth of a pixel
  // of its place: half of its frames would move it by less than half a pixel,
  // each one a repaint of the whole slide. The slide is put in place once that
  // close; the jump also ends the animation ("settle").
  useEffect(() => {
    if (!api) return;
    const rest = () => {
      const engine = api.internalEngine();
      if (engine.dragHandler.pointerDown()) return;
      const left = Math.abs(engine.target.get() - engine.location.get());
      if (left < REST_PX && Math.abs(engine.scrollBody.velocity()) < REST_PX) {
        api.scrollTo(api.selectedScrollSnap(), true);
      }
    };
    api.on("scroll", rest);
    return () => {
      api.off("scroll", rest);
    };
  }, [api]);

  // The main area may change size (the sidebar folds): measure again on the next turn.
  useEffect(() => {
    if (!api) return;
    const main = document.querySelector("main");
    if (!main) return;
    const observer = new ResizeObserver(() => setTimeout(() => api.reInit(), 0));
    observer.observe(main);
    return () => observer.disconnect();
  }, [api]);

  return (
    <section
      aria-roledescription="carousel"
      aria-label="Most popular"
      className="overflow-hidden [contain:inline-size]"
      ref={viewport}
      onPointerEnter={() => {
        pointerOver.current = true;
        cancel();
      }}
      onPointerLeave={() => {
        pointerOver.current = false;
        schedule();
      }}
    >
      <div className="flex">
        {playlists.map((playlist) => {
          const banner = imageAddress(playlist.bannerImage?.filePath ?? playlist.image?.filePath);
          const songs = (playlist.song_playlists ?? []).map((entry) => entry?.song);
          const hasSongs = songs.length > 0;
          return (
            <div
              key={playlist.id}
              className="relative h-[370px] min-w-0 flex-[0_0_100%] overflow-hidden lg:h-[460px]"
              role="group"
              aria-roledescription="slide"
              aria-label={playlist.name}
            >
              {banner && <img src={banner} alt="" className="absolute inset-0 h-full w-full object-cover" />}
              <div className="absolute inset-0 bg-[#00000099]" />
              {/* From md the account menu floats over the slide's top right corner (down to 96 px): the slide's content starts below it. */}
              <div className="relative flex h-full items-center justify-between gap-6 px-6 sm:px-14 md:pt-24">
                <div className="flex min-w-0 flex-col gap-3 text-white">
                  <p className="truncate text-lg">{greeting}</p>
                  <h2 className="text-3xl font-bold sm:text-5xl">{playlist.name}</h2>
                  <div
                    className={cn(
                      "flex items-center gap-4 transition-opacity duration-500",
                      hasSongs ? "opacity-100" : "opacity-0",
                    )}
                  >
                    <PlayResumeButton
                      context={{ type: ContextType.PLAYLIST, id: playlist.id }}
                      className="size-12 rounded-full bg-lgblue hover:bg-lgblue lg:size-16"
                    />
                    {hasSongs && <span>{formatDuration(totalDuration(songs), true)}</span>}
                  </div>
                </div>
                {playlist.bannerImage?.filePath && playlist.image?.filePath && (
                  <img
                    src={imageAddress(playlist.image.filePath)}
                    alt={playlist.name}
                    className="size-28 shrink-0 rounded-md object-cover sm:size-36 lg:size-56 xl:size-[270px]"
                  />
                )}
              </div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
