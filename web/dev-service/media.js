// @ts-check
// Generates the songs of the seed as real audio files with Debian's sox, lame
// and oggenc, once, into a cache folder. A file's name carries a hash of its
// recipe, so a changed recipe makes a new file and an unchanged one is reused.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdir, readdir, rename, rm, stat } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

/** @typedef {{ format: "mp3" | "flac" | "ogg" | "wav", rate: number, channels: number, bits: number }} AudioRecipe */
/** @typedef {{ chord: string, frequencies: number[], wave: string, tremolo: number }} ToneRecipe */
/** @typedef {{ id: string, name: string, durationInSeconds: number, tone: ToneRecipe, audio: AudioRecipe, artistNames?: string[] }} SongRecipe */
/** @typedef {{ path: string, format: string, contentType: string, size: number }} MediaFile */

export const CONTENT_TYPES = /** @type {const} */ ({
  mp3: "audio/mpeg",
  flac: "audio/flac",
  ogg: "audio/ogg",
  wav: "audio/wav",
});

// Surround songs carry one tone per channel (a C major chord on the front
// and rear speakers, 55 Hz on the LFE), so channel mapping can be heard and
// measured.
const SURROUND_TONES = [261.63, 329.63, 392.0, 55.0, 440.0, 523.25, 587.33, 659.25];
const RECIPE_VERSION = 1;

/** @param {SongRecipe} song */
function recipeKey(song) {
  const recipe = { v: RECIPE_VERSION, d: song.durationInSeconds, t: song.tone, a: song.audio, n: song.name };
  return createHash("sha256").update(JSON.stringify(recipe)).digest("hex").slice(0, 12);
}

/**
 * sox arguments that synthesise a song into `out` (wav or flac).
 * @param {SongRecipe} song
 * @param {string} out
 */
function soxArgs(song, out) {
  const { rate, channels, bits } = song.audio;
  const seconds = String(song.durationInSeconds);
  // pluck only works at 44.1 to 48 kHz
  const wave = song.tone.wave === "pluck" && (rate < 44100 || rate > 48000) ? "sine" : song.tone.wave;
  const fade = ["fade", "q", "0.02", seconds, "0.5"];
  if (channels > 2) {
    const tones = Array.from({ length: channels }, (_, i) => [wave, String(SURROUND_TONES[i % SURROUND_TONES.length])]).flat();
    return ["-r", String(rate), "-c", String(channels), "-n", "-b", String(bits), out, "synth", seconds, ...tones, ...fade, "gain", "-8"];
  }
  const tones = song.tone.frequencies.flatMap((f) => [wave, String(f)]);
  const tremolo = song.tone.tremolo > 0 ? ["tremolo", String(song.tone.tremolo), "40"] : [];
  return [
    "-r", String(rate), "-c", String(song.tone.frequencies.length), "-n",
    "-b", String(bits), "-c", String(channels), out,
    "synth", seconds, ...tones, "remix", "-", ...tremolo, ...fade, "norm", "-6",
  ];
}

/**
 * @param {SongRecipe} song
 * @param {string} tmpDir
 * @param {string} target
 */
async function generate(song, tmpDir, target) {
  const artist = (song.artistNames ?? []).join(", ");
  const { format } = song.audio;
  const stem = join(tmpDir, `${song.id}-${process.pid}-${Math.random().toString(36).slice(2)}`);
  const wav = `${stem}.wav`;
  const out = `${stem}.${format}`;
  try {
    if (format === "wav" || format === "flac") {
      await run("sox", soxArgs(song, out));
    } else {
      await run("sox", soxArgs(song, wav));
      if (format === "mp3") {
        const mode = song.audio.channels === 1 ? ["-m", "m"] : [];
        await run("lame", ["--quiet", "-b", "192", ...mode, "--tt", song.name, "--ta", artist, "--tl", "Quorvalune", wav, out]);
      } else {
        await run("oggenc", ["-Q", "-q", "4", "-t", song.name, "-a", artist, "-l", "Quorvalune", "-o", out, wav]);
      }
    }
    await rename(out, target);
  } finally {
    await rm(wav, { force: true });
    await rm(out, { force: true });
  }
}

/**
 * Makes sure every song has its audio file in `dir`; generates what is missing.
 * @param {SongRecipe[]} songs
 * @param {string} dir
 * @param {{ concurrency?: number, log?: (line: string) => void }} [options]
 * @returns {Promise<Map<string, MediaFile>>}
 */
export async function ensureMedia(songs, dir, options = {}) {
  const { concurrency = 6, log = () => {} } = options;
  const tmpDir = join(dir, ".tmp");
  await mkdir(tmpDir, { recursive: true });
  const existing = new Set(await readdir(dir));
  const files = new Map();
  /** @type {{ song: SongRecipe, path: string }[]} */
  const missing = [];
  for (const song of songs) {
    const name = `${song.id}-${recipeKey(song)}.${song.audio.format}`;
    const path = join(dir, name);
    files.set(song.id, { path, format: song.audio.format, contentType: CONTENT_TYPES[song.audio.format] });
    if (!existing.has(name)) missing.push({ song, path });
  }
  if (missing.length > 0) {
    const started = Date.now();
    log(`generating ${missing.length} songs into ${dir}`);
    let next = 0;
    const worker = async () => {
      while (next < missing.length) {
        const { song, path } = missing[next++];
        await generate(song, tmpDir, path);
      }
    };
    await Promise.all(Array.from({ length: Math.min(concurrency, missing.length) }, worker));
    log(`generated ${missing.length} songs in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
  // Files of a song's earlier recipes are left over; remove them.
  const current = new Set([...files.values()].map((f) => f.path));
  for (const name of existing) {
    const songId = /^(.+)-[0-9a-f]{12}\.(mp3|flac|ogg|wav)$/.exec(name)?.[1];
    if (songId && files.has(songId) && !current.has(join(dir, name))) await rm(join(dir, name), { force: true });
  }
  for (const file of files.values()) file.size = (await stat(file.path)).size;
  return files;
}
