corvalent_app(brenna DEPS corvalent_trace)
