// The provider's result codes, as the provider's own code names them.
#pragma once

#include "tcm/result_codes.h"

namespace provhub {

using tcm::TSP_E_BAD_PARAMETER;
using tcm::TSP_E_FAIL;
using tcm::TSP_E_INTERNAL_ERROR;
using tcm::TSP_E_INVALID_ATTRIB_DATA;
using tcm::TSP_E_INVALID_ATTRIB_FLAG;
using tcm::TSP_E_INVALID_ATTRIB_SUBFLAG;
using tcm::TSP_E_NOTIMPL;
using tcm::TSP_E_OUTOFMEMORY;
using tcm::TSP_E_POLICY_NO_SECRET;
using tcm::TSP_SUCCESS;

}  // namespace provhub
