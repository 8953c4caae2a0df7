#pragma once
#include <filesystem>

namespace caldrix {

// Renders an SVG file into a width x height PNG on a white background, keeping the drawing's aspect
// ratio (centred). Throws std::runtime_error naming the file when it cannot be read or rendered.
void svg_data_to_png(const std::filesystem::path& svg_path, const std::filesystem::path& png_path,
                     int width = 300, int height = 300);

}  // namespace caldrix
