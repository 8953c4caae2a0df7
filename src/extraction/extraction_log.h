#pragma once
#include "common/logger.h"

namespace caldrix {

// The one logger of the BOM extraction (item builder, catalog assignment, thumbnails, driver).
inline const Logger& extractor_log() {
    static const Logger log = LoggerFactory::get_logger("caldrixExtractor");
    return log;
}

}  // namespace caldrix
