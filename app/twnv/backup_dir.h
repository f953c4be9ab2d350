// A backup on disk: one file per partition and manifest.json describing the
// adapters, their ports and the partitions with their sizes and SHA-256.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot.h"

inline constexpr const char* manifest_name = "manifest.json";

nlohmann::ordered_json manifest_of(const snapshot& snap);

// Writes the backup under a temporary name beside `dir` and renames it to
// `dir` once every file is complete, so an interrupted backup never looks
// like one. `dir` must not exist yet. Empty on success, else the reason.
std::string write_backup(const snapshot& snap, const std::filesystem::path& dir);

// Reads a backup and checks it: the manifest's format; every file a regular
// file of the backup's own (no symbolic link), its size the manifest's and
// within its kind's largest before anything is read, its SHA-256. Empty on
// success, else the first problem found.
std::string load_backup(const std::filesystem::path& dir, snapshot& snap);

// Removes the hidden partial directories that backups into the parent of
// `dir` left when they were interrupted (killed, say): only directories of
// this user named as write_backup names them, unchanged since well before
// `started` and held by no running backup. The paths removed.
std::vector<std::filesystem::path> remove_interrupted_backups(const std::filesystem::path& dir,
                                                              std::time_t started);

// Reads a partition file the user named (outside a backup, say): a regular
// file no larger than any partition, checked before it is read. Empty on
// success, else why not.
std::string read_loose_partition(const std::filesystem::path& path, std::vector<uint8_t>& bytes);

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

// The same document for standard output: every character outside ASCII is
// written as a \u escape, so a name holding a C1 control or a bidirectional
// override reaches a terminal as plain letters, while a JSON reader gets the
// name back unchanged (show -> edit -> apply still matches it).
std::string json_terminal_text(const nlohmann::ordered_json& doc);
