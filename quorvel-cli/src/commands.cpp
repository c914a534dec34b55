// The t, d, p and r commands.
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "console.hpp"
#include "quorvel/debris.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/tar_fmt.hpp"
#include "quorvel/utf8.hpp"
#include "run.hpp"
#include "scratch.hpp"

namespace tolmo::run {

namespace fs = std::filesystem;

namespace {

using quorvel::system_text;

// The listing already says which members are encrypted, so test() and print() can stop with
// BAD_PASSWORD and the archive's name before the engine opens any member.
exit::Failure encrypted_failure(const fs::path& archive) {
    return {fmt::format("{} is encrypted; give the password with -p<password>",
                        quorvel::utf8::path_text(archive)),
            exit::BAD_PASSWORD};
}

}  // namespace

// A failed test does not end the loop: every remaining archive is still tested, and the first
// failure alone becomes the outcome. If the second of three archives fails with CRC_ERROR and the
// third with another code, all three are tested and CRC_ERROR is returned. A listing that cannot
// be read, or an encrypted member without a password, does end the command at once.
exit::Outcome<json::Object> Run::test() {
    auto archives = this->archives();
    if (!archives) return exit::fail(std::move(archives.error()));
    const auto password = usable_password();
    // Each archive is listed, then tested: a compressed tar is decoded once for both.
    quorvel::tar_fmt::keep_listings(true);
    json::Value::Array tested;
    std::optional<exit::Failure> first;
    for (const auto& archive : *archives) {
        const std::string shown = console::path(archive);
        if (normal_output()) console::out(fmt::format("\nTesting archive {}\n\n", shown));
        {
            // The rows are dropped before the test, which reads the archive on its own.
            auto entries = this->entries(archive);
            if (!entries) return exit::fail(std::move(entries.error()));
            // Only file members count here; a folder marked encrypted does not call for a
            // password.
            if (!password && std::any_of(entries->begin(), entries->end(),
                                         [](const auto& e) { return e.encrypted && !e.is_dir; }))
                return exit::fail(encrypted_failure(archive));
        }

        quorvel::Progress progress(this->progress("Testing"));
        auto counts = quorvel::maintain::test(archive, password, progress);
        warn_skipped(progress.skipped);
        json::Object o;
        o.set("archive", quorvel::utf8::path_text(archive));
        if (counts) {
            if (normal_output()) console::out("All OK\n");
            o.set("ok", true).set("files", counts->files).set("bytes", counts->bytes);
        } else {
            // CRC_ERROR is just the fallback. Failure::engine puts its own code on the kinds it
            // knows, so a wrong password still ends as BAD_PASSWORD.
            exit::Failure f = exit::Failure::engine(counts.error(), exit::CRC_ERROR);
            if (error_lines())
                console::err(fmt::format("ERROR: {}: {}\n", shown, console::clean(f.message)));
            o.set("ok", false).set("error", f.message);
            // The move comes last because the error line and the row above both read f.message.
            if (!first) first = std::move(f);
        }
        tested.push_back(std::move(o));
    }
    if (first) return exit::fail(std::move(*first));
    json::Object result;
    result.set("archives", std::move(tested));
    return result;
}

// Without a file name or an include pattern the command stops before any archive is listed.
// Archives are then changed one after the other, and nothing here undoes the earlier ones when a
// later one fails.
exit::Outcome<json::Object> Run::remove() {
    if (options.files.empty() && options.include.empty())
        return exit::fail("d: name the members to delete (wildcards allowed)", exit::USER_ERROR);
    auto archives = this->archives();
    if (!archives) return exit::fail(std::move(archives.error()));
    json::Value::Array changed;
    for (const auto& archive : *archives) {
        auto entries = this->entries(archive);
        if (!entries) return exit::fail(std::move(entries.error()));
        // A chosen folder that still holds a member that stays is not deleted: with nothing but
        // such folders chosen, nothing matches.
        const std::vector<std::string> names = delete_names(*entries, this->chosen(*entries));
        // An archive without a match costs only a warning. NO_FILES is returned after the loop,
        // and only if no archive at all had something to delete.
        if (names.empty()) {
            warn(fmt::format("{}: no members match", quorvel::utf8::path_text(archive)));
            continue;
        }
        auto deleted = delete_from(archive, names);
        if (!deleted) return exit::fail(std::move(deleted.error()));
        changed.push_back(std::move(*deleted));
    }
    if (changed.empty()) return exit::fail("no members to delete", exit::NO_FILES);
    if (normal_output()) console::out("Done\n");
    json::Object result;
    result.set("archives", std::move(changed));
    return result;
}

// Each archive is checked as a whole and then handed to the engine, which writes the member data
// to standard output itself. The names gathered in printed serve the JSON result and tell whether
// anything was printed.
exit::Outcome<json::Object> Run::print() {
    auto archives = this->archives();
    if (!archives) return exit::fail(std::move(archives.error()));
    const auto password = usable_password();
    std::vector<std::string> printed;
    // Members go straight to standard output. Earlier versions printed through a scratch folder
    // of decrypted members, which a killed run left behind: those still go.
    quorvel::debris::sweep_temporary_folder(quorvel::debris::Kind::Print);
    // What the buffer already holds must come out ahead of the member data.
    std::fflush(stdout);
    for (const auto& archive : *archives) {
        auto entries = this->entries(archive);
        if (!entries) return exit::fail(std::move(entries.error()));
        // These are pointers into entries, so the listing has to stay alive and unchanged until
        // the names have been copied into printed.
        Chosen kept = this->chosen(*entries);
        // Folders go first: the checks below then see files only, and no folder name reaches the
        // selection, where it would take everything under it.
        std::erase_if(kept, [](const auto* e) { return e->is_dir; });
        if (!password &&
            std::any_of(kept.begin(), kept.end(), [](const auto* e) { return e->encrypted; }))
            return exit::fail(encrypted_failure(archive));
        // This also keeps the engine from being called with an empty selection.
        if (kept.empty()) continue;
        // A name that extracting would refuse (unsafe, or longer than any path) is refused here
        // too, before anything is printed.
        for (const auto* e : kept) {
            auto fits = quorvel::pathutil::fits({}, e->name);
            if (!fits) return exit::fail(exit::Failure::engine(fits.error(), exit::WRITE_ERROR));
            if (auto joined = quorvel::pathutil::safe_join("", e->name); !joined)
                return exit::fail(exit::Failure::engine(joined.error(), exit::WRITE_ERROR));
        }
        quorvel::ExtractOptions extract_options;
        extract_options.password = password;
        // The selection is optional, so the list has to be created before the loop can add to it.
        extract_options.selection.emplace();
        for (const auto* e : kept) extract_options.selection->emplace_back(e->name);
        extract_options.overwrite_mode = 1;
        extract_options.destination = quorvel::Destination::StandardOutput;
        quorvel::Progress progress(quiet_progress());
        // In archive order, which is the listing's.
        auto report = quorvel::engine::extract(archive, {}, extract_options, progress);
        if (!report) return exit::fail(exit::Failure::engine(report.error(), exit::FATAL));
        for (const auto* e : kept) printed.emplace_back(e->name);
    }
    // Buffered output can fail as late as this, on a full disk for example, so the flush is
    // checked before success is reported. errno is read at once, before another call can change
    // it.
    if (std::fflush(stdout) != 0) return exit::fail(system_text(errno), exit::WRITE_ERROR);
    if (printed.empty()) return exit::fail("no files to print", exit::NO_FILES);
    json::Object result;
    result.set("printed", json::Value::array_of(printed));
    return result;
}

// Every archive gets a row, either repaired or skipped. An engine failure ends the command there,
// unlike in test(), and the archives after it are not tried.
exit::Outcome<json::Object> Run::repair() {
    auto archives = this->archives();
    if (!archives) return exit::fail(std::move(archives.error()));
    const auto password = usable_password();
    // Every other mode, renaming included, leaves an existing output alone; no numbered name is
    // tried.
    const bool replace = options.overwrite == args::OverwriteMode::Overwrite;
    json::Value::Array repaired;
    for (const auto& archive : *archives) {
        if (normal_output())
            console::out(fmt::format("\nRepairing {}\n\n", console::path(archive)));
        const fs::path output = quorvel::maintain::repaired_name(archive);
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link at the output name counts as
        // existing. A look-up that fails counts as nothing there, and the repair goes ahead with
        // replace still false.
        if (!replace && fs::exists(fs::symlink_status(output, ec))) {
            // Never replaced without being asked, as an extracted file is not.
            warn(fmt::format("{} already exists; skipped (use -o+ or -y to overwrite)",
                             quorvel::utf8::path_text(output)));
            // The skipped archive keeps its place in the result, so a run in which every output
            // already exists still returns an outcome without a failure.
            json::Object o;
            o.set("archive", quorvel::utf8::path_text(archive))
                .set("output", quorvel::utf8::path_text(output))
                .set("skipped", true);
            repaired.push_back(std::move(o));
            continue;
        }
        quorvel::Progress progress(quiet_progress());
        auto report = quorvel::maintain::repair_zip(archive, password, progress, replace);
        if (!report) {
            // With no report there are no lost rows to show, so the members noted in progress are
            // the detail that goes with the failure.
            warn_skipped(progress.skipped);
            return exit::fail(exit::Failure::engine(report.error(), exit::FATAL));
        }
        if (normal_output()) {
            console::out(fmt::format("Recovered {} members into {}\n", report->recovered.size(),
                                     console::path(report->output)));
            for (const auto& name : report->encrypted)
                console::out(fmt::format("{}: kept encrypted, copied as stored\n", name));
        }
        for (const auto& l : report->lost) warn(fmt::format("{}: {}", l.name, l.reason));
        // These members have no name to show, only a number: three entries in lost and an unlisted
        // count of 5 give four warnings, the last one for all five.
        if (report->unlisted > 0)
            warn(fmt::format("{} more members could not be recovered", report->unlisted));
        // The same losses go out twice, as warnings above and as name and reason pairs in the JSON
        // row.
        json::Value::Array lost_rows;
        for (const auto& l : report->lost) {
            json::Object row;
            row.set("name", l.name).set("reason", l.reason);
            lost_rows.push_back(std::move(row));
        }
        json::Object o;
        o.set("archive", quorvel::utf8::path_text(archive))
            .set("output", quorvel::utf8::path_text(report->output))
            .set("recovered", json::Value::array_of(report->recovered))
            .set("encrypted", json::Value::array_of(report->encrypted))
            .set("lost", std::move(lost_rows));
        repaired.push_back(std::move(o));
    }
    json::Object result;
    result.set("archives", std::move(repaired));
    return result;
}

}  // namespace tolmo::run
