/*
 * Maps each change kind to a fixed lowercase word; a value outside the enum gives "unknown".
 */
#include "platform/file_watcher.h"

namespace caldrix::platform {

const char* to_string(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::added:
            return "added";
        case ChangeKind::modified:
            return "modified";
        case ChangeKind::deleted:
            return "deleted";
    }
    return "unknown";
}

}  // namespace caldrix::platform
