/*
 * Checks the rules for choosing, emptying and creating the launcher's report folder, using a fresh
 * temporary tree per test. The fixture builds folders, plain files, symbolic links and marker
 * files under that tree, then calls the report-folder functions and reads back what survives. Each
 * test sets up its own files before the call and checks the results afterwards, so no state passes
 * between tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "report_folder.h"
#include "support/test_support.h"

namespace qlmr {
namespace {

namespace fs = std::filesystem;

// Each test gets its own TempDir. `root` is initialised from `dir`, so it must stay declared after
// `dir`.
class ReportFolder : public ::testing::Test {
protected:
    // Creates any missing parent folders first, so a nested path can be written in one call.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Writes exactly reportMarkerText() under the marker name. A marker file with any other text
    // does not make a folder the launcher's own.
    void mark(const fs::path& folder) { write(folder / kReportMarkerName, reportMarkerText()); }
    std::string read(const fs::path& path) const {
        const std::vector<std::uint8_t> bytes = test::readFile(path.string());
        return std::string(bytes.begin(), bytes.end());
    }

    test::TempDir dir;
    const fs::path root = dir.path();
};

TEST_F(ReportFolder, OnlyNewEmptyOrMarkedFoldersOutsideWhatMattersAreAccepted) {
    const fs::path launcher = root / "launcher";
    const fs::path assets = launcher / "assets";
    const fs::path home = root / "home";
    const fs::path current = root / "current";
    for (const fs::path& folder : {assets, home, current})
        fs::create_directories(folder);
    // Maps each protected path to the name used in refusal messages, such as "it is the home
    // folder" or "it holds the home folder". No case expects "nothing", so the empty path entry
    // refuses no folder.
    const ProtectedFolders guarded = {{current, "the current folder"},
                                      {home, "the home folder"},
                                      {launcher, "the launcher's own folder"},
                                      {assets, "the assets folder"},
                                      {fs::path(), "nothing"}};

    write(root / "user" / "notes.txt", "mine");
    write(root / "file.txt", "mine");
    fs::create_directories(root / "empty");
    mark(root / "ours");
    write(root / "ours" / "index.html", "old page");
    // The marker file name is present, but its text is not reportMarkerText().
    write(root / "fake" / kReportMarkerName, "something else\n"); // not our marker
    fs::create_directories(root / "linked");
    // A symbolic link named like the marker, pointing at nothing, does not count as a marker.
    fs::create_symlink(root / "elsewhere", root / "linked" / kReportMarkerName); // a link is no marker
    fs::create_directory_symlink(root / "user", root / "link to user");
    fs::create_directory_symlink(root / "ours", root / "link to ours");
    fs::create_symlink(root / "nowhere", root / "dangling");
    // Home and the launcher's folder carry real markers, so their refusals must come from the
    // protected list rather than from a missing marker.
    mark(home);
    mark(launcher);

    struct Case {
        fs::path folder;
        std::string refusal; // empty: accepted
    };
    // Refusal texts are compared exactly. "." and ".." are resolved before comparing, so `assets /
    // ".."` is judged as the launcher's folder. `root` holds several protected folders, and its
    // expected message names the current folder, which is the first entry in `guarded`.
    const Case cases[] = {
        {root / "new" / "report", ""},
        {root / "empty", ""},
        {root / "ours", ""},
        {root / "link to ours", ""},
        {root / "ours" / ".", ""},
        {root / "user", "it holds files and is not a report folder of this launcher (it has no "
                        ".qlmr-showcase-report file)"},
        {root / "link to user", "it holds files and is not a report folder of this launcher (it has no "
                                ".qlmr-showcase-report file)"},
        {root / "fake", "it holds files and is not a report folder of this launcher (it has no "
                        ".qlmr-showcase-report file)"},
        {root / "linked", "it holds files and is not a report folder of this launcher (it has no "
                          ".qlmr-showcase-report file)"},
        // A path through a folder yet to be made names the folder beyond it.
        {root / "not yet" / ".." / "user", "it holds files and is not a report folder of this launcher (it has "
                                           "no .qlmr-showcase-report file)"},
        {root / "not yet" / ".." / "file.txt", "it is a file, not a folder"},
        {root / "not yet" / ".." / "dangling", "it is a symbolic link to something that does not exist"},
        {root / "not yet" / ".." / "ours", ""},
        {root / "file.txt", "it is a file, not a folder"},
        {root / "dangling", "it is a symbolic link to something that does not exist"},
        {"/", "it is the root folder"},
        {root / "current" / "..", "it holds the current folder"},
        {current, "it is the current folder"},
        {current / ".", "it is the current folder"},
        {home, "it is the home folder"}, // even with a marker
        {launcher, "it is the launcher's own folder"},
        {assets / "..", "it is the launcher's own folder"},
        {assets, "it is the assets folder"},
        {root, "it holds the current folder"},
        // Only when the current folder could not be found (it was deleted)
        // does a path stay relative; what it means is then unknown.
        {"report", "it is a relative path and the current folder cannot be found"},
    };
    // The folder is streamed into the failure message so that a failing case names its path.
    for (const Case& c : cases)
        EXPECT_EQ(reportFolderRefusal(c.folder, guarded), c.refusal) << c.folder;

    // Nothing was changed by looking.
    EXPECT_EQ(read(root / "user" / "notes.txt"), "mine");
    EXPECT_EQ(read(root / "ours" / "index.html"), "old page");
    // Judging a path through "not yet/.." must not create "not yet".
    EXPECT_FALSE(fs::exists(root / "not yet"));
}

// Accepted names are fixed names plus numbered patterns. terrain_ takes digits or a view word and
// must end in .jpg. creature_turn_ takes exactly three digits and world_frame_ exactly four.
// sprite_ is limited to the two sprite names shown.
TEST_F(ReportFolder, ReportEntryNamesAreExactlyTheOnesTheLauncherWrites) {
    for (const char* name :
         {"index.html", "results.json", "log.txt", "work", ".qlmr-showcase-report", "sprite_crystal.png",
          "sprite_barrel.png", "terrain_0.jpg", "terrain_12.jpg", "terrain_wide.jpg", "terrain_aerial.jpg",
          "terrain_close.jpg", "creature_turn_000.jpg", "creature_turn_035.jpg", "creature_posed.jpg",
          "creature_back.jpg", "pixel_wide_snapped.jpg", "pixel_close_snapped.jpg", "pixel_back_snapped.jpg",
          "world_frame_0000.jpg", "world_frame_0148.jpg"})
        EXPECT_TRUE(isReportEntryName(name)) << name;
    // Near misses are rejected: a wrong extension, a suffix, a wrong digit count, a letter among
    // the digits, a different case ("Work"), and the empty name.
    for (const char* name :
         {"index.htm", "index.html.bak", "notes.txt", "terrain_.jpg", "terrain_x.jpg", "terrain_1.png",
          "terrain_holiday.jpg", "creature_turn_1.jpg", "creature_turn_0000.jpg", "world_frame_12.jpg",
          "world_frame_00a0.jpg", "sprite_other.png", "pixel_wide.jpg", "Work", "report", ""})
        EXPECT_FALSE(isReportEntryName(name)) << name;
}

// Only entries whose whole name is a report name are removed. A symbolic link is removed as a link
// and never followed, and folders with other names are left untouched.
TEST_F(ReportFolder, ClearingRemovesOnlyReportEntriesAndNeverFollowsALink) {
    const fs::path report = root / "report";
    const fs::path outside = root / "outside";
    mark(report);
    for (const char* name : {"index.html", "results.json", "log.txt", "terrain_0.jpg", "world_frame_0148.jpg",
                             "sprite_crystal.png"})
        write(report / name, "old");
    // `work` is a report entry and goes with everything inside it.
    write(report / "work" / "terrain" / "wide.png", "child file");
    write(report / "notes.txt", "mine");              // the user's: stays
    write(report / "terrain_holiday.jpg", "mine");    // looks close, is not ours: stays
    // The name must match whole, so `results.json.d` is kept.
    fs::create_directories(report / "results.json.d");
    write(report / "pictures" / "terrain_0.jpg", "mine"); // inside a folder of the user's: stays
    // A folder that carries a picture's name is not a report entry and stays with its contents.
    fs::create_directories(report / "creature_posed.jpg"); // a folder with a report file's name: stays
    write(report / "creature_posed.jpg" / "inside.txt", "mine");

    // Links with report names, pointing out of the folder: the links go,
    // what they point at stays.
    write(outside / "page.html", "outside page");
    write(outside / "work" / "precious.txt", "outside work");
    write(outside / "linked work" / "precious.txt", "linked from inside work");
    fs::create_symlink(outside / "page.html", report / "creature_back.jpg");
    fs::create_symlink(outside / "missing", report / "pixel_back_snapped.jpg"); // dangling
    // A link inside `work` points outside. Removing `work` must delete the link without recursing
    // into its target.
    fs::create_directory_symlink(outside / "linked work", report / "work" / "terrain" / "link");

    clearEarlierReport(report);

    for (const char* name : {"index.html", "results.json", "log.txt", "terrain_0.jpg", "world_frame_0148.jpg",
                             "sprite_crystal.png", "work", "creature_back.jpg", "pixel_back_snapped.jpg"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(report / name))) << name;
    // The marker's name is accepted by isReportEntryName, yet clearing keeps it, so the folder
    // stays recognisable as a report.
    EXPECT_EQ(read(report / kReportMarkerName), reportMarkerText());
    EXPECT_EQ(read(report / "notes.txt"), "mine");
    EXPECT_EQ(read(report / "terrain_holiday.jpg"), "mine");
    EXPECT_TRUE(fs::is_directory(report / "results.json.d"));
    EXPECT_EQ(read(report / "pictures" / "terrain_0.jpg"), "mine");
    EXPECT_EQ(read(report / "creature_posed.jpg" / "inside.txt"), "mine");
    EXPECT_EQ(read(outside / "page.html"), "outside page");
    EXPECT_EQ(read(outside / "work" / "precious.txt"), "outside work");
    EXPECT_EQ(read(outside / "linked work" / "precious.txt"), "linked from inside work");

    // A work entry that is itself a link: the link goes, its target stays.
    fs::create_directory_symlink(outside / "work", report / "work");
    clearEarlierReport(report);
    EXPECT_FALSE(fs::exists(fs::symlink_status(report / "work")));
    EXPECT_EQ(read(outside / "work" / "precious.txt"), "outside work");
}

TEST_F(ReportFolder, CreatingWritesTheMarkerOrSaysWhyNot) {
    std::string error;
    const fs::path report = root / "a" / "b" / "report";
    // The missing folders a and b are created along the way.
    ASSERT_TRUE(createReportFolder(report, error)) << error;
    EXPECT_EQ(read(report / kReportMarkerName), reportMarkerText());
    // A freshly created report folder passes the refusal check when nothing is protected.
    EXPECT_EQ(reportFolderRefusal(report, {}), "");

    write(root / "plain", "file");
    // A regular file stands where a parent folder is needed, so creation fails and the file is
    // left as it was.
    EXPECT_FALSE(createReportFolder(root / "plain" / "report", error));
    EXPECT_NE(error.find("cannot create the folder"), std::string::npos) << error;
    EXPECT_EQ(read(root / "plain"), "file");

    // A folder where the marker cannot be written: the reason is named.
    fs::create_directories(root / "blocked" / kReportMarkerName);
    EXPECT_FALSE(createReportFolder(root / "blocked", error));
    EXPECT_EQ(error, std::string("cannot write its ") + kReportMarkerName + " file (" +
                         std::generic_category().message(EISDIR) + ")");
}

} // namespace
} // namespace qlmr
