/*
 * Draws an SVG with librsvg onto an in-memory cairo surface, then writes that surface out as a
 * PNG. Each library object sits in a unique_ptr whose deleter calls its C release function, so a
 * throw at any step frees what was made before it.
 */
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "extraction/svg_raster.h"

namespace caldrix {

namespace {
struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Copies the text before freeing the error that owns it, so the caller's pointer must not be used
// afterwards.
std::string take_message(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return message;
}
}  // namespace

void svg_data_to_png(const std::filesystem::path& svg_path, const std::filesystem::path& png_path, int width,
                     int height) {
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, GObjectUnref> handle(rsvg_handle_new_from_file(svg_path.c_str(), &error));
    if (!handle)
        throw std::runtime_error("Cannot read SVG " + svg_path.string() + ": " + take_message(error));

    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));
    // A new ARGB32 surface is transparent; without this fill, undrawn areas would stay so in the
    // PNG.
    cairo_set_source_rgb(cr.get(), 1.0, 1.0, 1.0);
    cairo_paint(cr.get());

    // The viewport is the whole image; librsvg fits the document into it keeping its aspect ratio.
    const RsvgRectangle viewport{0.0, 0.0, static_cast<double>(width), static_cast<double>(height)};
    // A 200 x 100 drawing in a 300 x 300 image is scaled by 1.5 to 300 x 150, leaving 75 white
    // pixels above and below.
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error))
        throw std::runtime_error("Cannot render SVG " + svg_path.string() + ": " + take_message(error));
    cairo_surface_flush(surface.get());
    // Cairo's drawing calls return no status; the context keeps its first error, so this check
    // covers the fill too.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("Cannot render SVG " + svg_path.string() + ": " +
                                 cairo_status_to_string(cairo_status(cr.get())));
    const cairo_status_t written = cairo_surface_write_to_png(surface.get(), png_path.c_str());
    if (written != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("Cannot write PNG " + png_path.string() + ": " +
                                 cairo_status_to_string(written));
}

}  // namespace caldrix
