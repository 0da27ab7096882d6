#pragma once
// Context creation: handed to the backend (sessions waiting for CUDA open,
// engines attach). Module loads: keeps a private copy of every loaded cubin, keyed by CUPTI's
// cubin CRC, for the profiling engines' source correlation. Graph callbacks:
// counts the kernel nodes of graphs and instantiated graphs, so a graph
// launch knows how many kernel records to expect.

#include "backends/nvidia/cupti_handler.h"

namespace vexol {

class CuptiBackend;

class ResourceHandler : public ICuptiHandler {
public:
    explicit ResourceHandler(CuptiBackend* backend) : backend_(backend) {}

    bool shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const override;
    void handle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* cbdata) override;
    const char* getName() const override { return "ResourceHandler"; }
    std::vector<CUpti_CallbackDomain> requiredDomains() const override;
    std::vector<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>> requiredCallbacks()
        const override;

private:
    void countGraphNodes_(CUpti_CallbackId cbid, const CUpti_GraphData* graph);

    CuptiBackend* backend_;
};

}  // namespace vexol
