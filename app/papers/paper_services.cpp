/*
 * Supplies the stand-by coroutines of PaperServices: both await nothing, ignore their arguments
 * and finish with an empty optional.
 */
#include "app/papers/paper_services.h"

namespace tarnwell {

QCoro::Task<std::optional<GroundingResult>> PaperServices::noGrounding(QList<GroundingQuery>,
                                                                       std::optional<QuestionPair>) {
    co_return std::nullopt;
}

QCoro::Task<std::optional<PaperToolAnswer>> PaperServices::noPaperTools(PaperToolRequest) { co_return std::nullopt; }

}  // namespace tarnwell
