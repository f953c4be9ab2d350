// A backup on disk: one file per partition and manifest.json describing the
// adapters, their ports and the partitions with their sizes and SHA-256.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "snapshot.h"

inline constexpr const char* manifest_name = "manifest.json";

nlohmann::ordered_json manifest_of(const snapshot& snap);

// Writes the backup under a temporary name beside `dir` and renames it to
// `dir` once every file is complete, so an interrupted backup never looks
// like one. `dir` must not exist yet. Empty on success, else the reason.
std::string write_backup(const snapshot& snap, const std::filesystem::path& dir);

// Reads a backup and checks it: the manifest's format, every file's size and
// SHA-256. Empty on success, else the first problem found.
std::string load_backup(const std::filesystem::path& dir, snapshot& snap);

// What the manifest says of one partition file.
struct file_check {
    uint64_t size = 0;
    std::string sha256;
};

// Parses a manifest document into a snapshot without partition bytes; with
// `checks`, what each partition file must be, in partition order. Empty on
// success, else the problem.
std::string snapshot_from_manifest(const nlohmann::ordered_json& manifest, snapshot& snap,
                                   std::vector<file_check>* checks);

// A JSON document as text; bytes that are not UTF-8 (from a server's
// strings, say) become U+FFFD instead of failing the whole document.
std::string json_text(const nlohmann::ordered_json& doc);
