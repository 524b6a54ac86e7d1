// Timing helpers shared by the bridge page and the bare-webview echo page, so both sides are measured alike.
'use strict';

var KovaBench = (function () {
  function params() {
    var query = new URLSearchParams(location.search);
    function number(name, fallback) {
      var value = Number(query.get(name));
      return Number.isFinite(value) && value > 0 ? value : fallback;
    }
    return { calls: number('calls', 2000), warmup: number('warmup', 200), events: number('events', 100000),
             bursts: number('bursts', 5) };
  }

  // Nearest-rank percentile of an ascending array.
  function percentile(sorted, q) {
    var rank = Math.ceil(q * sorted.length);
    return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
  }

  function summary(samples) {
    var sorted = samples.slice().sort(function (a, b) { return a - b; });
    var total = 0;
    for (var i = 0; i < sorted.length; i++) total += sorted[i];
    return { n: sorted.length, min_ms: sorted[0], p50_ms: percentile(sorted, 0.5), p90_ms: percentile(sorted, 0.9),
             p99_ms: percentile(sorted, 0.99), max_ms: sorted[sorted.length - 1], mean_ms: total / sorted.length };
  }

  // The smallest step performance.now() shows here: engines coarsen it, and a step near a round trip's length
  // would make per-call figures meaningless.
  function timerStepMs() {
    var best = Infinity, steps = 0, last = performance.now();
    for (var spins = 0; spins < 5000000 && steps < 50; spins++) {
      var now = performance.now();
      if (now > last) {
        best = Math.min(best, now - last);
        last = now;
        steps++;
      }
    }
    return best;
  }

  // Times `calls` sequential round trips of `call(i)`, which must resolve to {v: i}, after `warmup` untimed ones.
  async function roundTrips(call, calls, warmup) {
    for (var w = 0; w < warmup; w++) await call(-1 - w);
    var samples = new Array(calls);
    for (var i = 0; i < calls; i++) {
      var started = performance.now();
      var reply = await call(i);
      samples[i] = performance.now() - started;
      if (!reply || reply.v !== i) throw new Error('call ' + i + ' came back as ' + JSON.stringify(reply));
    }
    var result = summary(samples);
    result.timer_step_ms = timerStepMs();
    return result;
  }

  return { params: params, summary: summary, roundTrips: roundTrips };
})();
