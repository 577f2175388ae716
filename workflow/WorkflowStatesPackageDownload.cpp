// States of the parent's workflow for downloads from the maker's services: the web-download install's
// catalogue lookup (called from the data-collection-notice state).
#include "core/ESDMetaData.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStates.h"

namespace WorkflowStates {

void resolveProductFromCatalogue(WorkflowManager& manager) {
    if (ESDMetaData* model = manager.productModel()) model->downloadProductOndraXML();
}

} // namespace WorkflowStates
