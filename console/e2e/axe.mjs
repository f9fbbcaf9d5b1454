// Accessibility checks with axe-core, injected into the page under test. A serious or
// critical violation fails the test; lesser ones are only counted.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const FAILING = new Set(['serious', 'critical']);

export async function violations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  // Let sliding panels and toasts come to rest: contrast is judged on what is drawn.
  await page.waitForTimeout(450);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations;
}

// Fails with every serious or critical violation listed (rule, impact, up to five nodes).
export async function assertAccessible(page, what) {
  const bad = (await violations(page)).filter((v) => FAILING.has(v.impact));
  const text = bad
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.slice(0, 5).map((n) => `    ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`).join('\n'))
    .join('\n');
  assert.equal(bad.length, 0, `${what}: axe-core found serious or critical violations:\n${text}`);
}
