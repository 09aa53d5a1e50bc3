#pragma once
// Work done in parallel and handed on in order: the export renders and
// encodes photos on every usable core while one thread writes the finished
// files in row order. A slow item holds back only the hand-overs behind it;
// the workers go on with the items after it, as far as the window allows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace glimmerdeck::exporting {

using Produce = std::function<std::vector<std::uint8_t>(std::size_t index)>;
using Consume = std::function<void(std::size_t index, std::vector<std::uint8_t>&& bytes)>;

// Runs produce(i) for every i in [0, n) on `workers` threads of their own
// (at least 1), and consume(i, bytes) on the calling thread in ascending i,
// each as soon as it and every item before it are produced. No item is
// started while `window` items (at least 1) or more are produced or in work
// ahead of the next to be consumed, so at most `window` results wait in
// memory. The first failure, of produce(i) or consume(i), ends the run: the
// items before i have been consumed, none after it is, the workers are
// joined, and the exception is rethrown.
void run_in_order(std::size_t n, unsigned workers, std::size_t window, const Produce& produce,
                  const Consume& consume);

}  // namespace glimmerdeck::exporting
