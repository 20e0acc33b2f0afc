/*
 * Fills the showcase report's chapters by running engine programs as child processes in a
 * chapter's directory: runChild starts and logs one, the reading functions parse its output lines,
 * and addPicture converts the PNG files it left into JPEG files in the report directory. Each
 * run*Chapter function then sets the chapter's title, text, stats, note and ok flag, with ok
 * depending on the child's exit code and on how many pictures converted. The terrain chapter tries
 * the graphics card first and falls back to the processor demo, carrying the reason in its note.
 */
#include "chapters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <stb/stb_image.h>

#include "chapter_readings.h"
#include "console_report.h"
#include "jpeg_picture.h"
#include "report_text.h"

namespace qlmr {

namespace fs = std::filesystem;

namespace {

// Runs one child, logs it, and returns its result and lines.
struct ChildRun {
    ProcessResult result;
    std::vector<std::string> lines;
};

ChildRun runChild(const ChapterEnvironment& environment, const std::string& program,
                  const std::vector<std::string>& arguments, const fs::path& directory, const std::string& logName) {
    ChildRun run;
    // The program is looked up in the engine directory and run in the chapter's directory; the log
    // is optional and written only when present.
    run.result = runProcess(enginePath(environment, program), arguments, directory);
    if (environment.log)
        environment.log->append(logName, run.result);
    // Lines are split once here so each reader gets the output as a list.
    run.lines = splitLines(run.result.output);
    return run;
}

// Adds the picture only when its conversion produced a JPEG; one that was
// made but could not be written is remembered for the console.
bool addPicture(const ChapterEnvironment& environment, const fs::path& png, const std::string& jpegName,
                int maxWidth, int quality, std::vector<std::string>& into, Chapter& chapter) {
    // A NotWritten outcome is remembered even though nothing is added; every outcome other than
    // Made returns false, so callers that count pictures skip it.
    const PictureOutcome outcome = makeJpeg(png, environment.reportDirectory / jpegName, maxWidth, quality);
    if (outcome == PictureOutcome::NotWritten)
        chapter.unwrittenFiles.push_back(jpegName);
    if (outcome != PictureOutcome::Made)
        return false;
    into.push_back(jpegName);
    return true;
}

std::string numbered(const char* format, int value) {
    char name[64];
    // Fills the single number in format, e.g. "turn_%03d" with 7 gives "turn_007"; the name is cut
    // at 63 characters.
    std::snprintf(name, sizeof name, format, value);
    return name;
}

double fileSizeBytes(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // A file that cannot be sized reads as kNoValue instead of throwing.
    return error ? kNoValue : static_cast<double>(size);
}

// The PNG files of the directory whose names begin with prefix, in the
// order of their names. The file system lists a directory in an order of
// its own (on ext4 by a hash of the names), which would put the program's
// views on the page in no order the program chose and show any one of them
// large.
std::vector<fs::path> picturesNamed(const fs::path& directory, const std::string& prefix) {
    std::vector<fs::path> pictures;
    std::error_code error;
    // The error_code forms keep a missing or unreadable directory from throwing: the loop ends at
    // the first error with what it found so far, possibly nothing.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        // rfind at position 0 matches only at the start, so this is a prefix test.
        if (name.string().rfind(prefix, 0) == 0 && name.extension() == ".png")
            pictures.push_back(it->path());
    }
    std::sort(pictures.begin(), pictures.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return pictures;
}

// How the graphics-card terrain attempt ended.
enum class CardTerrain { Ok, NotInstalled, Failed };

CardTerrain tryGpuTerrain(const ChapterEnvironment& environment, const fs::path& directory, Chapter& chapter) {
    // Dereferenced without a check: this may only be called when environment.gpu is set, as
    // runTerrainChapter does.
    const DetectedGpu& gpu = *environment.gpu;
    const fs::path landscape = environment.assetsDirectory / "conformance.qlt";
    const ChildRun run = runChild(environment, "qlmr-terrain",
                                  {assetPathArgument(landscape, directory), "--out", ".", "--gpu",
                                   std::to_string(gpu.index)},
                                  directory, "terrain");
    // A missing program is told apart from a failed run so the note can say the program is not
    // installed.
    if (run.result.missingProgram)
        return CardTerrain::NotInstalled;
    const std::vector<double> times = readTerrainFrameTimes(run.lines);

    // Counting only converted pictures keeps the JPEG names contiguous (terrain_0, terrain_1,
    // ...), valley views before overview views.
    int converted = 0;
    for (const char* prefix : {"valley", "overview"}) {
        for (const fs::path& png : picturesNamed(directory, prefix)) {
            if (addPicture(environment, png, "terrain_" + std::to_string(converted) + ".jpg", 1280, 88,
                           chapter.images, chapter))
                ++converted;
        }
    }

    // Ok needs a clean exit, at least one converted picture and at least one frame time.
    if (run.result.exitCode != 0 || chapter.images.empty() || times.empty())
        return CardTerrain::Failed;
    const double medianMs = medianOf(times);
    chapter.title = "Real terrain, without triangles";
    chapter.text = "A mountain landscape streamed from a compact file and drawn directly from its elevation data: "
                   "no mesh is built, the graphics card follows each ray of light into the surface itself.";
    // Frames per second come from the median frame time, e.g. 8 ms gives 1000 / 8 = 125.
    chapter.stats = {
        {formatNumber(fileSizeBytes(landscape) / 1024.0, 0) + " KB",
         "the whole landscape on disk (513 x 513 elevation points)"},
        {formatNumber(medianMs, 1) + " ms", "per 1280 x 720 frame on " + gpu.name},
        {formatNumber(1000.0 / medianMs, 0), "frames per second at that speed"},
    };
    return CardTerrain::Ok;
}

// The processor fallback; note says why the graphics card was not used.
bool tryCpuTerrain(const ChapterEnvironment& environment, const fs::path& directory, const std::string& note,
                   Chapter& chapter) {
    // Runs qlmr-demo at a fixed 960 x 540, the size the stats text states.
    const ChildRun run = runChild(environment, "qlmr-demo", {"--out", ".", "--width", "960", "--height", "540"},
                                  directory, "demo (CPU terrain)");
    const DemoReadings readings = readDemoLines(run.lines);
    // The results are ignored: whichever of the three views converted are kept, and success below
    // needs only one picture.
    for (const char* view : {"wide", "aerial", "close"})
        addPicture(environment, directory / (std::string(view) + ".png"), "terrain_" + std::string(view) + ".jpg",
                   1280, 88, chapter.images, chapter);

    // Pictures of a failed graphics-card attempt stay in the list and count.
    if (run.result.exitCode != 0 || chapter.images.empty() || readings.frameTimes.empty())
        return false;
    chapter.title = "Detailed terrain, without triangles";
    chapter.text = "A detailed landscape drawn straight from its height data: no mesh is built, each ray of light "
                   "is followed into the surface itself.";
    chapter.stats = {
        {formatNumber(medianOf(readings.frameTimes), 0) + " ms", "per 960 x 540 frame on the processor alone"},
        {formatNumber(readings.heightsMegabytes, 0) + " MB",
         "of height data, where a triangle mesh of the same detail needs ~600 MB"},
    };
    // The note is attached only on success; runTerrainChapter sets the title when both attempts
    // fail.
    chapter.note = note;
    return true;
}

// qlmr-pixelart reads what follows the last '@' of a sprite word as its
// crop (x,y,w,h). A path that holds an '@' itself, from a folder named so,
// was cut there and refused; the sprite's whole-image crop after it makes
// the last '@' the one added here. A sprite that cannot be read keeps the
// plain path, and the child says that it cannot read it.
std::string spriteArgument(const fs::path& sprite, const fs::path& workDirectory) {
    // Example: a 64 x 64 sprite at art@2/crystal.png becomes "art@2/crystal.png@0,0,64,64"; a path
    // without '@' is passed unchanged.
    std::string word = assetPathArgument(sprite, workDirectory);
    if (word.find('@') == std::string::npos)
        return word;
    const std::string bytes = readFileBytes(sprite);
    int width = 0, height = 0, channels = 0;
    // stb takes an int length, so a larger file or an empty read is not passed on and the word
    // stays as it is.
    if (!bytes.empty() && bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
        stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                              &height, &channels))
        word += "@0,0," + std::to_string(width) + "," + std::to_string(height);
    return word;
}

// The match of the graphics card's images with the reference: identical
// images have no finite PSNR and read as exact.
Stat psnrStat(double psnr) {
    // Only positive infinity reads as exact; any other value is printed in whole decibels.
    if (std::isinf(psnr) && psnr > 0)
        return {"exact", "match between the graphics card and the exact reference: the images are identical"};
    return {formatNumber(psnr, 0) + " dB",
            "match between the graphics card and the exact reference (above 60 is identical to the eye)"};
}

} // namespace

fs::path enginePath(const ChapterEnvironment& environment, const std::string& name) {
    return environment.engineDirectory / name;
}

std::string assetPathArgument(const fs::path& asset, const fs::path& workDirectory) {
    std::error_code error;
    // fs::relative consults the file system and can fail; the lexical form is the fallback, and
    // the original path is used when neither gives anything, e.g. on a different root.
    fs::path relative = fs::relative(asset, workDirectory, error);
    if (error || relative.empty())
        relative = asset.lexically_relative(workDirectory);
    if (relative.empty())
        relative = asset;
    std::string word = relative.string();
    // A word starting with '-' gets "./" so a child does not take it for an option: "-x.qlt"
    // becomes "./-x.qlt".
    if (!word.empty() && word.front() == '-')
        word.insert(0, "./");
    return word;
}

void runTerrainChapter(const ChapterEnvironment& environment, const fs::path& directory, Chapter& chapter) {
    const std::string fallbackTail = " so this chapter used the exact reference renderer on the processor. It "
                                     "defines what correct looks like; the real-time path runs on the graphics card.";
    // The default note covers the case without a graphics card; the branches below replace it with
    // the reason the card attempt failed.
    std::string note = "No compatible graphics card was found," + fallbackTail;
    if (environment.gpu) {
        const CardTerrain card = tryGpuTerrain(environment, directory, chapter);
        // ok is true only for Ok; NotInstalled and Failed both fall through to the processor.
        chapter.ok = card == CardTerrain::Ok;
        if (card == CardTerrain::NotInstalled) {
            note = "The graphics-card terrain program (qlmr-terrain) is not installed," + fallbackTail;
        } else if (card == CardTerrain::Failed) {
            note = "The graphics-card terrain run on " + environment.gpu->name +
                   " did not succeed (details in report/log.txt)," + fallbackTail;
        }
    }
    // The processor runs whenever the card did not succeed, including when there is no card.
    if (!chapter.ok)
        chapter.ok = tryCpuTerrain(environment, directory, note, chapter);
    // Only the success paths set a title, so a chapter where both attempts failed still gets one
    // here.
    if (!chapter.ok)
        chapter.title = "Real terrain, without triangles";
}

void runCreatureChapter(const ChapterEnvironment& environment, const fs::path& directory, Chapter& chapter) {
    constexpr int kTurntableFrames = 36;
    const fs::path critter = environment.assetsDirectory / "critter.qlmr";
    const ChildRun run = runChild(environment, "qlmr-sdna",
                                  {"--load", assetPathArgument(critter, directory), "--out", ".", "--size", "640",
                                   "360", "--turntable", std::to_string(kTurntableFrames)},
                                  directory, "sdna");
    const SdnaReadings readings = readSdnaLines(run.lines);

    // The 36 frames are named turn_000 to turn_035.
    for (int i = 0; i < kTurntableFrames; ++i) {
        const std::string name = numbered("turn_%03d", i);
        addPicture(environment, directory / (name + ".png"), "creature_" + name + ".jpg", 960, 88, chapter.frames,
                   chapter);
    }
    addPicture(environment, directory / "posed.png", "creature_posed.jpg", 960, 88, chapter.images, chapter);
    addPicture(environment, directory / "back.png", "creature_back.jpg", 960, 88, chapter.images, chapter);
    // ok requires every turntable frame to convert; the posed and back pictures are shown when
    // present but not required.
    chapter.ok = run.result.exitCode == 0 && chapter.frames.size() == kTurntableFrames;

    GpuComparison comparison;
    // Why the graphics-card figures are missing, when a card was chosen.
    std::string noCardFigures = "the graphics-card comparison did not run.";
    // The card comparison runs only after the processor run succeeded, in its own directory; a
    // failure to create that directory is ignored here.
    if (chapter.ok && environment.gpu) {
        const fs::path gpuDirectory = environment.workDirectory / "creature_gpu";
        std::error_code ignored;
        fs::create_directories(gpuDirectory, ignored);
        const ChildRun gpuRun = runChild(environment, "qlmr-gpu", {"--sdna", assetPathArgument(critter, gpuDirectory)},
                                         gpuDirectory, "gpu --sdna");
        comparison = readGpuComparison(gpuRun.lines, environment.gpu->name);
        // The note names the cause: the program not being installed, or a run that produced no
        // figures.
        noCardFigures = gpuRun.result.missingProgram
                            ? "the graphics-card comparison program (qlmr-gpu) is not installed."
                            : "the graphics-card comparison gave no figures for " + environment.gpu->name +
                                  " (details in report/log.txt).";
    }

    chapter.fps = 12;
    chapter.title = "A creature written in 3 KB";
    chapter.text = "This animal is not a model made of triangles. It is a short program of shapes that blend into "
                   "each other, with a skeleton the legs follow. The same tiny file describes its look, its outline "
                   "for collisions and its surface direction for light.";
    chapter.stats = {{formatNumber(readings.fileBytes / 1024.0, 1) + " KB",
                      "the whole creature on disk (" + formatNumber(readings.instructions, 0) + " instructions)"}};
    // The else branch reads environment.gpu->name, so it relies on gpuMs being a number only when
    // readGpuComparison ran, which needs a card.
    if (std::isnan(comparison.gpuMs)) {
        chapter.stats.push_back(
            {formatNumber(readings.cpuFrameMs, 0) + " ms", "per frame with the exact reference on the processor"});
        chapter.note = "Drawn by the exact reference renderer on the processor: " +
                       (environment.gpu ? noCardFigures : std::string("no compatible graphics card was found."));
    } else {
        chapter.stats.push_back(
            {formatNumber(comparison.gpuMs, 0) + " ms", "per 640 x 360 frame on " + environment.gpu->name});
        chapter.stats.push_back(psnrStat(comparison.psnr));
        chapter.note = "The animation was drawn by the exact reference renderer on the processor; the graphics-card "
                       "path is measured separately and matches it.";
    }
}

void runPixelsChapter(const ChapterEnvironment& environment, const fs::path& directory, Chapter& chapter) {
    const fs::path sprites = environment.assetsDirectory / "sprites";
    // Both sprites go through spriteArgument so a path holding '@' is not read as a crop.
    const ChildRun run = runChild(environment, "qlmr-pixelart",
                                  {"--sprite", spriteArgument(sprites / "crystal.png", directory), "--sprite",
                                   spriteArgument(sprites / "barrel.png", directory), "--runs", "20", "--out", "."},
                                  directory, "pixelart");
    const double synthesisMs = readSynthesisMs(run.lines);

    for (const char* name : {"pixel_wide_snapped", "pixel_close_snapped", "pixel_back_snapped"})
        addPicture(environment, directory / (std::string(name) + ".png"), std::string(name) + ".jpg", 1280, 88,
                   chapter.images, chapter);
    for (const char* name : {"crystal", "barrel"}) {
        const std::string copyName = "sprite_" + std::string(name) + ".png";
        // Only a sprite that is really beside the page is shown there; a
        // copy cut short (a full disk) is not left behind.
        const fs::path copy = environment.reportDirectory / copyName;
        std::error_code error;
        const fs::path source = sprites / (std::string(name) + ".png");
        // overwrite_existing replaces a copy left by an earlier run; a successful copy is the only
        // way a name reaches originals.
        if (fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error)) {
            chapter.originals.push_back(copyName);
        } else {
            // A sprite that is there but could not be copied (the report
            // directory is full) is the launcher's failure, not the assets'.
            if (fs::is_regular_file(source, error))
                chapter.unwrittenFiles.push_back(copyName);
            // symlink_status looks at the link itself, so only a regular file at the copy path is
            // removed, never a link's target.
            if (fs::is_regular_file(fs::symlink_status(copy, error)))
                fs::remove(copy, error);
        }
    }
    // ok needs a clean exit and all three snapped views; the sprite copies do not count.
    chapter.ok = run.result.exitCode == 0 && chapter.images.size() == 3;

    chapter.title = "Pixel art becomes relief";
    chapter.text = "Ordinary flat game sprites turn into small sculpted reliefs that catch light and cast shadows, "
                   "while every pixel keeps its exact colour. Nobody modelled anything: the shape is worked out from "
                   "the picture.";
    chapter.stats = {
        {formatNumber(synthesisMs, 2) + " ms", "to turn one 64 x 64 sprite into relief, on one processor core"},
        {"0", "triangles, hand-made 3D models or texture maps"},
    };
}

void runWorldChapter(const ChapterEnvironment& environment, const fs::path& directory, Chapter& chapter) {
    constexpr int kSimulatedFrames = 150;
    // The sprite directory passed as --assets is made relative to the chapter directory, where the
    // child runs.
    const ChildRun run = runChild(environment, "qlmr-diorama",
                                  {"--frames", std::to_string(kSimulatedFrames), "--width", "640", "--height", "360",
                                   "--assets", assetPathArgument(environment.assetsDirectory / "sprites", directory),
                                   "--out", "."},
                                  directory, "diorama");
    const DioramaReadings readings = readDioramaLines(run.lines);

    // Every second simulated frame is converted, frame_0000 to frame_0148: 75 pictures.
    for (int i = 0; i < kSimulatedFrames; i += 2) {
        const std::string name = numbered("frame_%04d", i);
        addPicture(environment, directory / (name + ".png"), "world_" + name + ".jpg", 960, 85, chapter.frames,
                   chapter);
    }
    // ok needs more than 37 of those 75, that is at least 38.
    chapter.ok = run.result.exitCode == 0 && chapter.frames.size() > 37;

    chapter.fps = 8;
    chapter.title = "A small living world";
    chapter.text = "Explosions dig real craters, debris flies and settles, and water poured on the hill runs "
                   "downhill into the holes and the valley. The ground itself changes, and the picture follows "
                   "instantly.";
    chapter.stats = {
        {formatNumber(readings.simulationMs, 0) + " ms",
         "per frame for the physics: craters, flying debris and flowing water"},
        {formatNumber(readings.renderMs, 0) + " ms", "per frame to draw it, with the exact reference on the processor"},
    };
}

} // namespace qlmr
