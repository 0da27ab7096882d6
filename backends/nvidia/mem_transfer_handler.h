#pragma once
// Memory copies and memsets: API-time facts at the call, joined with the
// memcpy / peer-to-peer copy / memset activity record.

#include "backends/nvidia/cupti_handler.h"

namespace vexol {

class CuptiBackend;

class MemTransferHandler : public ICuptiHandler {
public:
    explicit MemTransferHandler(CuptiBackend* backend) : backend_(backend) {}

    bool shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const override;
    void handle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* cbdata) override;
    const char* getName() const override { return "MemTransferHandler"; }
    std::vector<CUpti_CallbackDomain> requiredDomains() const override;
    std::vector<CUpti_ActivityKind> requiredActivityKinds() const override;
    bool handleActivityRecord(const CUpti_Activity* record, int64_t wall_base_ns,
                              uint64_t cupti_base_ns) override;

private:
    void exit_(CUpti_CallbackDomain domain, const CUpti_CallbackData& info);

    CuptiBackend* backend_;
};

}  // namespace vexol
