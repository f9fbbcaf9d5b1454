// A single-page application: everything renders in the browser from the one entry page.
export const ssr = false;
export const prerender = false;
