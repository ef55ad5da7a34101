#include "AttachBlock.h"

#include "Errors.h"
#include "StoredSettings.h"

#include <ibase.h>
#include <utility>

namespace tarsel {

std::string DatabaseAttachBlock() {
    std::string block{isc_dpb_version1};
    for (const auto& [tag, value] : {std::pair{char(isc_dpb_user_name), AccountUser()},
                                     std::pair{char(isc_dpb_password), AccountPassword()}}) {
        if (value.size() > 255)
            throw EIBClientError("Account setting longer than 255 bytes");
        block += tag;
        block += static_cast<char>(value.size());
        block += value;
    }
    return block;
}

} // namespace tarsel
