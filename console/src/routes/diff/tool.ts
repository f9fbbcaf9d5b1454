// What the difference copy tool does: reload the list, refresh the locks, copy a visit and
// compare a visit. The page draws `state` and calls these; each run awaits every request
// before the next, and the progress dialog covers the page while one runs.
import { get, writable } from 'svelte/store';
import { labels } from '$lib/kestrum-api/catalogue';
import type { ApiClient } from '$lib/kestrum-api/operations';
import type { Notify, Obj, PanelKind } from '$lib/kestrum-api/request';
import { copyDiseases, copyRegistration, copyTreatment } from '$lib/kestrum-api/transactions';
import { compareBox, type CompareBox } from './difference';
import {
  buildRows,
  decideCopyability,
  lockedIds,
  multiCandidates,
  rowKey,
  sameKey,
  type RowKey,
  type SideFacts,
  type VisitRow,
} from './rows';

export interface Comparison {
  label: string;
  boxes: CompareBox[];
}

export interface ToolState {
  date: string; // YYYY-MM-DD
  rows: VisitRow[];
  listTime: string; // HH:mm:ss of the last reload, "" before the first
  comparison: Comparison | null;
}

export interface ShownPanel {
  title: string;
  message: string;
  kind: PanelKind;
}

export interface ToolDeps {
  online: () => boolean;
  showProgress: (message: string) => void;
  hideProgress: () => void;
  notify: Notify;
  // How many panels have been shown so far (by the tool and the clients), so a failed step
  // that showed none can still be reported.
  panelsShown?: () => number;
  // The panel shown last (by the tool or the clients), to build on in a copy's outcome.
  lastPanel?: () => ShownPanel | undefined;
  now?: () => Date;
}

// What a copy wrote into the operating environment, step by step.
export const WRITTEN = { registration: '患者登録', diseases: '病名', treatment: '診療情報' } as const;

export interface CopyOutcome {
  ok: boolean;
  written: string[]; // WRITTEN texts of the steps that completed, in order
  failedStep?: keyof typeof WRITTEN;
}

// The lines added to a failed copy's panel: what is already in the operating environment,
// and what the staff should do next.
export function failureAdvice(outcome: CopyOutcome): string {
  const lines: string[] = [];
  if (outcome.written.length === 0) {
    lines.push('書き込み済み：なし（運用環境は変更されていません）');
  } else {
    lines.push(`書き込み済み：${outcome.written.join('・')}（運用環境に残っています）`);
  }
  if (outcome.failedStep === 'diseases') lines.push('病名は一部の診療科だけ書き込まれている場合があります。');
  if (outcome.failedStep) lines.push(`未完了：${WRITTEN[outcome.failedStep]}`);
  lines.push(
    outcome.written.length === 0 && outcome.failedStep !== 'diseases'
      ? '次の手順：エラーの原因を取り除いてから、もう一度コピーしてください。'
      : '次の手順：運用環境で書き込み済みの内容を確認し、エラーの原因を取り除いてから、もう一度コピーしてください。',
  );
  return lines.join('\n');
}

const pad2 = (n: number) => String(n).padStart(2, '0');
export const dateText = (d: Date) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
export const timeText = (d: Date) => `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;

const RELOADING = 'リストの内容を再読み込み中';
const TREATMENT_HIDDEN = ['Karte_Uid', 'Tolva_Uid', 'Information_Date', 'Information_Time'];

export class DiffTool {
  readonly state;
  private readonly now: () => Date;

  constructor(
    readonly src: ApiClient,
    readonly dst: ApiClient,
    private readonly deps: ToolDeps,
  ) {
    this.now = deps.now ?? (() => new Date());
    this.state = writable<ToolState>({ date: dateText(this.now()), rows: [], listTime: '', comparison: null });
  }

  private get s(): ToolState {
    return get(this.state);
  }

  private patch(p: Partial<ToolState>): void {
    this.state.update((s) => ({ ...s, ...p }));
  }

  private offline(what: string): boolean {
    if (this.deps.online()) return false;
    console.info(`${what}: offline`);
    return true;
  }

  selected(): VisitRow[] {
    return this.s.rows.filter((r) => r.checked);
  }

  // A click selects that row alone.
  select(index: number): void {
    this.patch({ rows: this.s.rows.map((r, i) => ({ ...r, checked: i === index })) });
  }

  // A change of the first-aid choice: the list belongs to the other server.
  clear(): void {
    this.patch({ rows: [], listTime: '', comparison: null });
  }

  async setDate(date: string): Promise<void> {
    this.patch({ date, comparison: null });
    await this.reload(false);
  }

  // Reloads the list; `keepSelection` selects the same visits again afterwards.
  async reload(keepSelection = true): Promise<void> {
    if (this.offline('reload')) return;
    const { date } = this.s;
    const stop = () => {
      this.deps.hideProgress();
    };
    this.patch({ comparison: null });
    this.deps.showProgress(RELOADING);
    const remembered: RowKey[] = keepSelection ? this.selected().map(rowKey) : [];

    this.deps.showProgress(`${RELOADING}\n(来院情報)`);
    const [srcVisits, dstVisits] = [await this.src.readVisits(date), await this.dst.readVisits(date)];
    if (this.offline('reload')) return stop();
    const ids = [...new Set([...srcVisits, ...dstVisits].map((v) => v.Patient_ID))];

    this.deps.showProgress(`${RELOADING}\n(排他ロック)`);
    const srcLocks = await this.src.readLocks();
    const dstLocks = await this.dst.readLocks();
    if (!srcLocks || !dstLocks) {
      this.deps.notify('エラー', 'リストの更新に失敗', 'failed');
      return stop();
    }
    if (this.offline('reload')) return stop();

    const facts = (visits: typeof srcVisits, locks: Obj[]): SideFacts => ({
      visits,
      patients: new Map(),
      diseases: new Map(),
      locked: new Set([...lockedIds(locks)].filter((id) => ids.includes(id))),
    });
    const srcFacts = facts(srcVisits, srcLocks);
    const dstFacts = facts(dstVisits, dstLocks);
    for (const [i, id] of ids.entries()) {
      this.deps.showProgress(`${RELOADING}\n(${i + 1}/${ids.length})`);
      for (const f of [
        { client: this.src, facts: srcFacts },
        { client: this.dst, facts: dstFacts },
      ]) {
        const p = await f.client.readPatient(id);
        f.facts.patients.set(id, p);
        f.facts.diseases.set(id, p ? await f.client.readDiseases(id, date) : undefined);
      }
      if (this.offline('reload')) return stop();
    }

    const rows = buildRows(srcFacts, dstFacts, date, this.now());
    for (const r of rows) r.checked = remembered.some((k) => sameKey(r, k));

    const candidates = multiCandidates(rows);
    if (candidates.length > 0) {
      this.deps.showProgress(`${RELOADING}\n複数科・保険のチェック中`);
      for (const r of candidates) {
        const answered = await this.src.voucherCheck(r.Patient_ID, r.src.departmentCode, date, r.src.invoiceNumber);
        if (answered && answered !== r.src.invoiceNumber) {
          r.hasMultiSinryo = true;
          for (const o of rows) if (o.Patient_ID === r.Patient_ID && o.src.invoiceNumber === answered) o.hasMultiSinryo = true;
        }
        if (this.offline('reload')) return stop();
      }
    }

    decideCopyability(rows);
    this.patch({ rows, listTime: timeText(this.now()) });
    this.deps.hideProgress();
  }

  // Sets the locked flags of every row from both servers' lock lists.
  async refreshLocks(): Promise<void> {
    if (this.offline('lock refresh')) return;
    this.deps.showProgress('排他ロックの情報更新');
    const srcLocks = await this.src.readLocks();
    const dstLocks = await this.dst.readLocks();
    if (!srcLocks || !dstLocks) this.deps.notify('エラー', '排他情報の更新に失敗', 'failed');
    const s = srcLocks ? lockedIds(srcLocks) : undefined;
    const d = dstLocks ? lockedIds(dstLocks) : undefined;
    const rows = this.s.rows.map((r) => ({
      ...r,
      src: { ...r.src, locked: s ? s.has(r.Patient_ID) : r.src.locked },
      dst: { ...r.dst, locked: d ? d.has(r.Patient_ID) : r.dst.locked },
    }));
    decideCopyability(rows);
    this.patch({ rows });
    this.deps.hideProgress();
  }

  // Copies the selected visit: registration (when the destination lacks the patient),
  // diseases, treatment. Returns whether it was copied. Either way the panel ends with the
  // outcome: what was copied, or what was written before the failure and what to do next.
  async copy(offTime: string): Promise<boolean> {
    if (this.offline('copy')) return false;
    if (!this.selected().some((r) => !r.isCopyTarget)) await this.refreshLocks();
    const refused = this.selected().find((r) => !r.isCopyTarget);
    if (refused) {
      this.deps.notify('コピー不可', `${refused.Patient_ID} ${refused.src.name}\n${refused.reasonForDisabled}`, 'warn');
      return false;
    }
    const row = this.selected()[0];
    if (!row) return false;
    const label = `【${row.Patient_ID} ${row.src.name}】`;
    this.deps.showProgress('コピー開始');
    const outcome = await this.copyRow(row, offTime);
    if (!outcome.ok) {
      const failure = this.deps.lastPanel?.();
      const before = this.shownCount();
      await this.reload();
      this.deps.hideProgress();
      if (outcome.failedStep && failure) {
        const message = `${label}\n${failure.message}\n\n${failureAdvice(outcome)}`;
        this.deps.notify(failure.title, message + this.laterPanels(before), 'failed');
      }
      return false;
    }
    this.deps.hideProgress();
    const before = this.shownCount();
    await this.reload();
    const index = this.s.rows.findIndex((r) => r.Patient_ID === row.Patient_ID);
    if (index >= 0) {
      this.select(index);
      await this.compare();
    }
    this.deps.notify('コピー完了', `${label}\n運用環境へコピーしました：${outcome.written.join('・')}` + this.laterPanels(before), 'success');
    return true;
  }

  private shownCount(): number {
    return this.deps.panelsShown?.() ?? 0;
  }

  // A panel shown since `before` (a reload or comparison that failed after the copy) would
  // be covered by the outcome's panel: its text is carried along.
  private laterPanels(before: number): string {
    if (this.shownCount() === before) return '';
    const p = this.deps.lastPanel?.();
    return p ? `\n\n${p.title}：${p.message}` : '';
  }

  private async copyRow(row: VisitRow, offTime: string): Promise<CopyOutcome> {
    const id = row.Patient_ID;
    const { date } = this.s;
    const label = `【${id} ${row.src.name}】`;
    const written: string[] = [];
    if (row.dst.hasVisit) {
      this.deps.notify('対象外', 'コピー先に診療履歴があるのでコピー対象外です', 'warn');
      return { ok: false, written };
    }
    this.patch({ comparison: null });
    if (!row.dst.exists) {
      this.deps.showProgress(`${label}\n患者登録情報をコピー中`);
      const r = await copyRegistration(this.src, this.dst, id);
      if (!r.ok) {
        this.deps.notify('エラー', '患者登録のコピーに失敗' + (r.message ? `\n${r.message}` : ''), 'failed');
        return { ok: false, written, failedStep: 'registration' };
      }
      written.push(WRITTEN.registration);
    }
    this.deps.showProgress(`${label}\n病名情報をコピー中`);
    const hasDisease = row.src.disease !== '';
    if (!(await copyDiseases(this.src, this.dst, id, date, hasDisease))) {
      this.deps.notify('エラー', '病名のコピーに失敗', 'failed');
      return { ok: false, written, failedStep: 'diseases' };
    }
    if (hasDisease) written.push(WRITTEN.diseases);
    this.deps.showProgress(`${label}\n診療情報をコピー中`);
    const panelsBefore = this.shownCount();
    const copied = await copyTreatment(this.src, this.dst, id, row.src.departmentCode, row.src.invoiceNumber, date, offTime);
    if (!copied) {
      // A step that failed without a server message (a relay error, no answer) must not pass
      // silently: the staff would take the reloaded list for a finished copy.
      if (this.shownCount() === panelsBefore) this.deps.notify('エラー', '診療情報のコピーに失敗', 'failed');
      return { ok: false, written, failedStep: 'treatment' };
    }
    written.push(WRITTEN.treatment);
    return { ok: true, written };
  }

  // Compares the selected visit on both sides: patient, diseases of the month, treatment.
  async compare(): Promise<void> {
    if (this.offline('compare')) return;
    await this.refreshLocks();
    const selected = this.selected();
    if (selected.length !== 1) return;
    const row = selected[0];
    if (row.src.locked || row.dst.locked) {
      this.deps.notify('比較不可', '他端末で使用中なので比較できません', 'warn');
      return;
    }
    const id = row.Patient_ID;
    const { date } = this.s;
    const label = `【${id} ${row.src.name}】`;

    this.deps.showProgress(`${label}\n比較データ準備中(患者情報)`);
    const patients = [await this.src.readPatient(id), await this.dst.readPatient(id)];
    const patientBox = compareBox('【患者情報】', patients[0], patients[1], labels('patientRead'));

    this.deps.showProgress(`${label}\n比較データ準備中(病名)`);
    const diseases = [await this.src.readDiseases(id, date), await this.dst.readDiseases(id, date)];
    const diseaseBox = compareBox('【病名】', diseases[0], diseases[1], labels('diseaseRead'), 'Disease_Information');

    this.deps.showProgress(`${label}\n比較データ準備中(診療行為)`);
    const srcDep = row.src.departmentCode;
    const dstDep = row.dst.departmentCode || srcDep;
    await this.src.release(id, srcDep);
    await this.dst.release(id, dstDep);
    const st = row.src.hasVisit ? await this.src.readTreatment(id, srcDep, date, row.src.invoiceNumber) : undefined;
    const dt = row.dst.hasVisit ? await this.dst.readTreatment(id, dstDep, date, row.dst.invoiceNumber) : undefined;
    await this.src.release(id, srcDep);
    await this.dst.release(id, dstDep);
    const strip = (t: Obj | undefined) => (t ? Object.fromEntries(Object.entries(t).filter(([k]) => !TREATMENT_HIDDEN.includes(k))) : undefined);
    const treatmentBox = compareBox('【診療行為】', strip(st), strip(dt), labels('treatment3'));

    this.patch({ comparison: { label: `${label}の比較結果`, boxes: [patientBox, diseaseBox, treatmentBox] } });
    this.deps.hideProgress();
  }
}
