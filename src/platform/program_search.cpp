/*
 * Looks for a program on PATH and in the places its installer uses, and returns the paths that
 * exist and may be run. find_program_everywhere first builds one ordered list of folders and only
 * then tests them, so the order of that list becomes the order of the result. Sub-folders of a
 * versioned root pass through newest_version_first, which ranks their names by the number lists
 * that compare_versions works on. A root that cannot be opened adds no folders and does not end
 * the search.
 */
#include "platform/program_search.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/environment.h"
#include "platform/files.h"

namespace caldrix::platform {

namespace fs = std::filesystem;

namespace {

// The leading numbers of a version text: "9.0.8-1" -> 9, 0, 8; empty when it does not start with one.
std::vector<unsigned long> version_numbers(std::string_view text) {
    std::vector<unsigned long> numbers;
    std::size_t at = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        unsigned long value = 0;
        for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
            value =
                std::min<unsigned long>(value * 10 + static_cast<unsigned long>(text[at] - '0'), 1ul << 30);
        numbers.push_back(value);
        // A dot is stepped over only when a digit follows: "9.0.8-1" ends at the dash, and "9."
        // gives just 9.
        if (at + 1 < text.size() && text[at] == '.' && std::isdigit(static_cast<unsigned char>(text[at + 1])))
            ++at;
        else
            break;
    }
    return numbers;
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view list, char separator) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    // A list that ends in the separator leaves start equal to its size; substr accepts that and
    // the empty entry is dropped.
    while (start <= list.size()) {
        const auto end = list.find(separator, start);
        const std::string_view entry =
            list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!entry.empty()) entries.emplace_back(entry);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entries;
}

int compare_versions(std::string_view a, std::string_view b) {
    const auto left = version_numbers(a);
    const auto right = version_numbers(b);
    if (left == right) return 0;
    // The first differing number decides: for "10.0" and "9.0.8" that is 10 against 9, where
    // comparing the texts would put "10.0" lower.
    return left < right ? -1 : 1;
}

std::vector<std::string> newest_version_first(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compare_versions(a, b) > 0; });
    return names;
}

std::vector<fs::path> find_program_everywhere(std::string_view name, const InstallPlaces& places) {
    const std::string file_name = program_file_name(name);
    std::vector<fs::path> folders = path_folders();
    folders.insert(folders.end(), places.folders.begin(), places.folders.end());
    for (const auto& root : places.versioned_roots) {
        std::error_code error;
        std::vector<std::string> versions;
        for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error)) versions.push_back(path_to_utf8(it->path().filename()));
        for (const auto& version : newest_version_first(std::move(versions)))
            folders.push_back(root / path_from_utf8(version) / "bin");
    }

    std::vector<fs::path> found;
    std::set<fs::path> seen;
    for (const auto& folder : folders) {
        const fs::path candidate = folder / path_from_utf8(file_name);
        if (!is_executable_file(candidate)) continue;
        std::error_code error;
        const fs::path same = fs::weakly_canonical(candidate, error);
        // Links are resolved only to recognise duplicates; the result keeps the path as it was
        // reached. If resolving fails, the unresolved path serves as the key.
        if (!seen.insert(error ? candidate : same).second) continue;
        found.push_back(candidate);
    }
    return found;
}

}  // namespace caldrix::platform
