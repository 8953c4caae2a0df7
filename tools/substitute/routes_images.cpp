// Images: the upload of a document's images (API) and their serving to signed-in web pages.

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "substitute/server_impl.h"

namespace caldrix::substitute {

namespace {

// Takes in PNG images for a document through the API and serves them to browsers with a web
// session. An upload is all or nothing: user, document, permission, content type, batch size and
// every part are checked before the first image reaches the store. Images are looked up by
// document id and file name together, in store.images, and part_list_page asks has_image before it
// links to one.
constexpr std::size_t kImageBatchLimit = 4194304;

}  // namespace

void Impl::upload_images(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    Document* d = visible_document(c, *user, c.match[1].str(), nullptr);
    if (d == nullptr) return;
    if (Store::permission(*user, *d) != "w") {
        reply_error(c.res, 403, "You cannot change document " + d->name + ".");
        return;
    }
    if (c.param("contentType") != "image/png") {
        reply_error(c.res, 400, "Only contentType=image/png is accepted.");
        return;
    }
    if (!c.req.is_multipart_form_data() || c.req.files.empty()) {
        reply_error(c.res, 400, "The images must come as multipart parts named \"file\".");
        return;
    }
    // A client closes a batch once its content passes the limit, so everything before the last
    // part stays within it.
    std::size_t before_last = 0;
    // Parts of 3000000, 1000000 and 5000000 bytes sum to 9000000; less the last, 4000000 remain
    // and the batch passes, although its total is over the limit. The subtraction needs at least
    // one part, which the check for empty files above ensures.
    for (const auto& [name, file] : c.req.files) before_last += file.content.size();
    before_last -= std::prev(c.req.files.end())->second.content.size();
    if (before_last > kImageBatchLimit) {
        reply_error(c.res, 413,
                    "The images before the last one hold " + std::to_string(before_last) +
                        " bytes; a batch closes once it passes " + std::to_string(kImageBatchLimit) + ".");
        return;
    }
    static const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
    std::vector<StoredImage> accepted;
    for (const auto& [field, part] : c.req.files) {
        if (field != "file") {
            reply_error(c.res, 400, "Unexpected part \"" + field + "\"; images go in parts named \"file\".");
            return;
        }
        if (part.filename.empty() || part.filename.find_first_of("/\\") != std::string::npos ||
            part.filename.front() == '.') {
            reply_error(c.res, 400, "The image file name \"" + part.filename + "\" is not allowed.");
            return;
        }
        // A part shorter than the eight signature bytes compares unequal as well, so empty and
        // truncated content is refused here.
        if (part.content.compare(0, png_signature.size(), png_signature) != 0) {
            reply_error(c.res, 400, "The image " + part.filename + " is not a PNG file.");
            return;
        }
        accepted.push_back({d->id, part.filename, "image/png", part.content});
    }
    Json names = Json::array();
    for (auto& image : accepted) {
        // The name is copied out first, because the move on the next line may leave image.name
        // empty.
        names.push_back(image.name);
        store.put_image(std::move(image));
    }
    c.changed = true;
    reply_json(c.res, 200, {{"documentId", d->id}, {"count", names.size()}, {"images", names}});
}

bool Impl::has_image(const std::string& document, const std::string& name) const {
    for (const auto& i : store.images)
        if (i.document_id == document && i.name == name) return true;
    return false;
}

// No session, an unknown document, one the user may not see and a missing image all get the same
// bare 404, so the answer does not tell which documents exist.
void Impl::image(Ctx& c) {
    const User* user = web_user(c);
    const Document* d = store.document(c.match[1].str());
    if (user == nullptr || d == nullptr || !Store::visible(*user, *d)) {
        c.res.status = 404;
        return;
    }
    for (const auto& i : store.images)
        if (i.document_id == d->id && i.name == c.match[2].str()) {
            c.res.status = 200;
            // Keeps the browser to the stored content type instead of guessing one from the bytes.
            c.res.set_header("X-Content-Type-Options", "nosniff");
            c.res.set_content(i.bytes, i.content_type);
            return;
        }
    c.res.status = 404;
}

}  // namespace caldrix::substitute
