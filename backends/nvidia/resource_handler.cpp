#include "backends/nvidia/resource_handler.h"

#include <cupti_pcsampling.h>

#include <cstdint>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/debug_logger.h"

namespace vexol {

namespace {
constexpr const char* kUnit = "backends/nvidia/resource_handler";
// A graph's record count once a conditional node is in it: far enough
// below 0 that no number of nodes added after brings it up to 1.
constexpr int32_t kUnknownGraphRecords = INT32_MIN / 2;
}  // namespace

// Accepts the whole resource domain; handle() does the filtering by id.
bool ResourceHandler::shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId /*cbid*/) const {
    return domain == CUPTI_CB_DOMAIN_RESOURCE;
}

std::vector<CUpti_CallbackDomain> ResourceHandler::requiredDomains() const {
    return {CUPTI_CB_DOMAIN_RESOURCE};
}

std::vector<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>> ResourceHandler::requiredCallbacks()
    const {
    return {{CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_CONTEXT_CREATED},
            {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED},
            {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_PROFILED}};
}

void ResourceHandler::countGraphNodes_(CUpti_CallbackId cbid, const CUpti_GraphData* g) {
    if (g == nullptr) return;
    std::lock_guard<std::mutex> lock(backend_->graph_mutex);
    switch (cbid) {
        case CUPTI_CBID_RESOURCE_GRAPHNODE_CREATED:
            // Every node that makes an activity record at each launch: the
            // launch's entry must outlive its last copy as well as its last
            // kernel.
            if (g->nodeType == CU_GRAPH_NODE_TYPE_KERNEL || g->nodeType == CU_GRAPH_NODE_TYPE_MEMCPY ||
                g->nodeType == CU_GRAPH_NODE_TYPE_MEMSET) {
                ++backend_->graph_kernel_nodes[g->graph];
            } else if (g->nodeType == CU_GRAPH_NODE_TYPE_CONDITIONAL) {
                // Its bodies run as often as values set on the device say:
                // the graph's count of records is unknown (never above 0
                // however many nodes follow), so its launches' entries stay
                // until tracing stops.
                backend_->graph_kernel_nodes[g->graph] = kUnknownGraphRecords;
            }
            break;
        case CUPTI_CBID_RESOURCE_GRAPH_CLONED: {
            auto it = backend_->graph_kernel_nodes.find(g->originalGraph);
            if (it != backend_->graph_kernel_nodes.end()) {
                const int32_t n = it->second;
                backend_->graph_kernel_nodes[g->graph] = n;
            }
            break;
        }
        case CUPTI_CBID_RESOURCE_GRAPHEXEC_CREATED: {
            auto it = backend_->graph_kernel_nodes.find(g->graph);
            backend_->graph_exec_kernels[g->graphExec] =
                it != backend_->graph_kernel_nodes.end() ? it->second : 0;
            break;
        }
        case CUPTI_CBID_RESOURCE_GRAPH_DESTROY_STARTING:
            backend_->graph_kernel_nodes.erase(g->graph);
            break;
        case CUPTI_CBID_RESOURCE_GRAPHEXEC_DESTROY_STARTING:
            backend_->graph_exec_kernels.erase(g->graphExec);
            break;
        default:
            break;
    }
}

void ResourceHandler::handle(CUpti_CallbackDomain /*domain*/, CUpti_CallbackId cbid,
                             const void* cbdata) {
    if (cbdata == nullptr) return;
    // This range test relies on the numeric order of the CUPTI enum. It comes before the engine
    // check below, so kernels are counted whichever profiling engine is set.
    if (cbid >= CUPTI_CBID_RESOURCE_GRAPH_CREATED && cbid <= CUPTI_CBID_RESOURCE_GRAPHNODE_CLONED) {
        const auto* resource = static_cast<const CUpti_ResourceData*>(cbdata);
        countGraphNodes_(cbid, static_cast<const CUpti_GraphData*>(resource->resourceDescriptor));
        return;
    }
    if (cbid == CUPTI_CBID_RESOURCE_CONTEXT_CREATED) {
        backend_->onContextCreated(static_cast<const CUpti_ResourceData*>(cbdata)->context);
        return;
    }
    if (cbid != CUPTI_CBID_RESOURCE_MODULE_LOADED && cbid != CUPTI_CBID_RESOURCE_MODULE_PROFILED) {
        return;
    }
    // Only the profiling engines read cubins (source correlation): without
    // one, a module's bytes are neither hashed nor copied.
    if (backend_->opts.profiling_engine != ProfilingEngine::PcSampling &&
        backend_->opts.profiling_engine != ProfilingEngine::SassMetrics) {
        return;
    }
    const auto* resource = static_cast<const CUpti_ResourceData*>(cbdata);
    const auto* module = static_cast<const CUpti_ModuleResourceData*>(resource->resourceDescriptor);
    if (module == nullptr || module->pCubin == nullptr || module->cubinSize == 0) return;

    logDebug("Attempting CRC for Cubin at ", static_cast<const void*>(module->pCubin),
             " Size: ", module->cubinSize);

    CUpti_GetCubinCrcParams params = {};
    // CUPTI uses the size field to tell which layout of the struct the caller was built with.
    params.size = CUpti_GetCubinCrcParamsSize;
    params.cubinSize = module->cubinSize;
    params.cubin = module->pCubin;
    params.cubinCrc = 0;
    if (platform::gpu().getCubinCrc(&params) != CUPTI_SUCCESS) {
        logLocatedError(kUnit, 55, "[DEBUG-CALLBACK] Failed to compute CRC for cubin");
        return;
    }

    const auto* bytes = reinterpret_cast<const uint8_t*>(module->pCubin);
    // Locked only after the CRC is computed, so hashing a large cubin does not block other users
    // of the map.
    std::lock_guard<std::mutex> lock(backend_->cubin_mutex);
    CubinInfo& info = backend_->cubin_map[params.cubinCrc];
    info.crc = params.cubinCrc;
    // Copies the bytes, so the entry does not depend on the module's memory. A repeated CRC
    // overwrites its entry instead of adding another.
    info.cubin.assign(bytes, bytes + module->cubinSize);
}

}  // namespace vexol
