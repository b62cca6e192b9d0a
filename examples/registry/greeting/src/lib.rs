/// The greeting the demo's example prints.
pub fn greet(name: &str) -> String {
    format!("Hello, {name}, from a crate the server fetched and verified")
}
